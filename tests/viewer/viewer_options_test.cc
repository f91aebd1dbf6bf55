#include "viewer/viewer_options.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace viewer {
namespace {

ViewerOptions read(std::vector<std::string> tail) {
  std::vector<std::string> args = {"quillmere.exe", "--view", "node-1"};
  args.insert(args.end(), tail.begin(), tail.end());
  settings::Config config;
  config.server_url = "https://configured";
  config.session_id = "configured-token";
  return read_viewer_options(args, 1, config);
}

TEST(ViewerOptionsTest, ReadsTheCommandLine) {
  const ViewerOptions o = read({"--server", "https://first", "--server", "https://second", "--recv-mode", "2",
                                "--recv-w", "+1600", "--recv-h", "900", "--virtual", "--no-fit", "--relay-mode", "1",
                                "--viewer-name", "내 PC", "--secret"});
  EXPECT_EQ(o.node_id, "node-1");
  EXPECT_EQ(o.server, "https://first");
  EXPECT_EQ(o.session, "configured-token");
  EXPECT_EQ(o.secret, std::nullopt);  // the last argument counts as absent
  EXPECT_EQ(o.receive.mode, 2u);
  EXPECT_EQ(requested_size(o.receive, std::nullopt), (Resolution{1600, 900}));
  EXPECT_TRUE(o.receive.virtual_display);
  EXPECT_FALSE(o.receive.fit);
  EXPECT_FALSE(o.receive.full_screen);
  EXPECT_EQ(o.relay_mode, 1u);
  EXPECT_EQ(o.viewer_name, "내 PC");

  api::Host host;
  host.owner_key = "owner";
  EXPECT_EQ(viewer_secret(o, host), "owner");
  EXPECT_EQ(viewer_secret(read({"--secret", "given"}), host), "given");

  const std::vector<std::string> only_view = {"quillmere.exe", "--view"};
  EXPECT_EQ(read_viewer_options(only_view, 1, {}).node_id, "");
}

// A launched viewer finds the token and the key in its environment; options typed by hand win.
TEST(ViewerOptionsTest, SecretsFromTheEnvironment) {
  test_support::ScopedEnv session("QUILLMERE_SESSION", std::string("env-token"));
  test_support::ScopedEnv secret("QUILLMERE_SECRET", std::string("env-key"));
  EXPECT_EQ(read({}).session, "env-token");
  EXPECT_EQ(read({}).secret, std::optional<std::string>("env-key"));
  EXPECT_EQ(read({"--session", "typed", "--secret", "typed-key"}).session, "typed");
  EXPECT_EQ(read({"--session", "typed", "--secret", "typed-key"}).secret, std::optional<std::string>("typed-key"));
}

TEST(ViewerOptionsTest, RequestedSize) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Resolution> screen;
    Resolution want;
  };
  const Case cases[] = {
      {{"--recv-mode", "2", "--recv-w", "639"}, std::nullopt, {0, 0}},
      {{"--recv-mode", "2", "--recv-w", "10000", "--recv-h", "5000"}, std::nullopt, {8192, 4320}},
      {{"--recv-mode", "2", "--recv-w", "abc"}, std::nullopt, {1920, 1080}},
      {{"--recv-mode", "2", "--recv-w", "4294967296"}, std::nullopt, {1920, 1080}},
      {{"--recv-mode", "1"}, Resolution{2560, 1440}, {2560, 1440}},
      {{"--recv-mode", "1"}, Resolution{9000, 5000}, {8192, 4320}},
      {{"--recv-mode", "1"}, std::nullopt, {1920, 1080}},
      {{"--recv-mode", "3"}, Resolution{2560, 1440}, {0, 0}},
      {{}, Resolution{2560, 1440}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(requested_size(read(c.args).receive, c.screen), c.want);
  }
}

}  // namespace
}  // namespace viewer
