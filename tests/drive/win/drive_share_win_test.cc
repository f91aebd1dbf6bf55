// A drive-share connection to a host that runs with the system's rights (the screen helper under
// the service): it is served with the rights of the user signed in at the host's session.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "drive/drive_share.h"
#include "drive/http_peer.h"
#include "platform/file_util.h"
#include "platform/fs_identity.h"
#include "support/temp_env.h"

namespace {

TEST(WinDriveShare, AnElevatedHostServesWithTheSessionUsersRights) {
  if (!platform::process_is_privileged()) GTEST_SKIP() << "needs an elevated token (Wine gives every process one)";
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "docs");
  std::ofstream(dir.path() / "docs" / "a.txt", std::ios::binary) << "hello";
  std::mutex mu;
  std::vector<std::string> refusals;
  auto serve = [&](std::unique_ptr<engine::Stream> socket) {
    drive::DriveShareOptions options;
    options.load_config = [&] {
      settings::Config config;
      config.owner_key = "owner-key";
      config.drive_shares = {{"Docs", (dir.path() / "docs").string(), false}};
      return config;
    };
    options.refusal_log = [&](std::string_view line) {
      std::lock_guard lock(mu);
      refusals.emplace_back(line);
    };
    drive::serve_drive_share(std::move(socket), options);
  };
  {
    drive_test::HttpPeer peer(serve, "owner-key");
    ASSERT_FALSE(peer.handshake_error());
    peer.send("GET /Docs/a.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    auto got = peer.reply();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello");
    peer.send("PUT /Docs/b.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew");
    auto put = peer.reply();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 201);
  }
  EXPECT_EQ(platform::read_file(dir.path() / "docs" / "b.txt").value_or(""), "new");
  std::lock_guard lock(mu);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
}

}  // namespace
