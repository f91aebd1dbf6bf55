#include "api/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "settings/log.h"
#include "support/temp_env.h"

namespace api {
namespace {

using ::testing::ElementsAre;

TEST(HeartbeatRecord, FollowsTheSettingsAndTheHostingSwitch) {
  const auto folder = std::filesystem::temp_directory_path() / "qm-heartbeat-share";
  std::filesystem::create_directories(folder);
  test_support::ScopedEnv computer("COMPUTERNAME", "PC-1");

  settings::Config config;
  config.peer_id = "PEER";
  config.device_id = "DEV";
  config.host_name = "  ";
  config.host_desc = "desk";
  config.max_guests = 3;
  config.host_public = true;
  config.share_secret = "7fffffff";
  config.owner_key = "OWNER";
  config.host_enabled = true;
  config.drive_shares = {{"docs", folder.string(), false}, {"gone", (folder / "missing").string(), true}};

  HeartbeatBody on = heartbeat_record(config);
  EXPECT_EQ(on.peer_id, "PEER");
  EXPECT_EQ(on.name, "PC-1");
  EXPECT_EQ(on.desc, "desk");
  EXPECT_EQ(on.remote_id, "");
  EXPECT_EQ(on.players, 0u);
  EXPECT_EQ(on.max_players, 3u);
  EXPECT_TRUE(on.is_public);
  EXPECT_EQ(on.app_v, settings::build_label());
  EXPECT_EQ(on.os_v, "windows");
  EXPECT_EQ(on.platform, "windows");
  EXPECT_EQ(on.device_id, "DEV");
  EXPECT_EQ(on.mode, "desktop");
  EXPECT_EQ(on.share_secret, "7fffffff");
  EXPECT_EQ(on.owner_key, "OWNER");
  EXPECT_EQ(on.engine_up, std::optional<bool>(true));
  EXPECT_TRUE(on.screen.empty() && on.diag.empty());
  EXPECT_THAT(on.drive_shares, ElementsAre("docs"));

  config.host_enabled = false;
  config.host_name = "Den\tPC";
  HeartbeatBody off = heartbeat_record(config);
  EXPECT_EQ(off.name, "Den?PC");
  EXPECT_EQ(off.owner_key, "");
  EXPECT_EQ(off.engine_up, std::optional<bool>(false));
  EXPECT_TRUE(off.drive_shares.empty());
  EXPECT_EQ(off.share_secret, "7fffffff");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace api
