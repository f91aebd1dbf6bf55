#include "viewer/links.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace {

TEST(Links, PeerIdAndSecret) {
  struct Case {
    const char* text;
    const char* peer;    // nullptr: none
    const char* secret;  // nullptr: none
  };
  const Case cases[] = {
      {"quillmere://ABC123/", "ABC123", nullptr},
      {"quillmere://connect/ABC123/?host_secret=xyz", "ABC123", "xyz"},
      {"QUILLMERE://ABC123", nullptr, nullptr},
      {"quillmere://AB-123", nullptr, nullptr},
      {"quillmere://connect/", "connect", nullptr},  // trailing "/" goes first
      {"quillmere://connect//?x", "connect", nullptr},
      {"quillmere://x?peer_id=P9&secret=k1", "P9", "k1"},
      {"peer_id=&host_secret=a", nullptr, "a"},
      {"peer_id=P1:host_secret=S2:connection_name=n", "P1", "S2"},
      {"host_secret=-x", nullptr, nullptr},
      {"host_secret=ab-cd", nullptr, "ab"},
      {"mysecret=q", nullptr, "q"},
      {"peer_id=a b", nullptr, nullptr},
      {"plain", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto peer = viewer::link_peer_id(c.text);
    auto secret = viewer::link_secret(c.text);
    EXPECT_EQ(peer.has_value(), c.peer != nullptr);
    if (c.peer && peer) {
      EXPECT_EQ(*peer, c.peer);
    }
    EXPECT_EQ(secret.has_value(), c.secret != nullptr);
    if (c.secret && secret) {
      EXPECT_EQ(*secret, c.secret);
    }
  }
}

TEST(Links, ViewerArgumentsInOrder) {
  viewer::ReceiveSettings r;
  EXPECT_EQ(viewer::viewer_arguments("http://s:1", "N1", r, "me", 0),
            (std::vector<std::string>{"--view", "N1", "--server", "http://s:1", "--viewer-name", "me", "--recv-mode",
                                      "0", "--recv-w", "1920", "--recv-h", "1080", "--relay-mode", "0"}));
  r = {2, 800, 600, true, true, false, true};
  auto args = viewer::viewer_arguments("s", "N", r, "v", 3);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 12, args.end()),
            (std::vector<std::string>{"--fullscreen", "--virtual", "--relay-mode", "3", "--no-fit", "--resizable"}));
}

// The token and the key travel in the environment; typed by hand, the options still win.
TEST(Links, ViewerSecretsOutsideTheCommandLine) {
  using Env = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(viewer::viewer_environment("tok", "key"), (Env{{"QUILLMERE_SECRET", "key"}, {"QUILLMERE_SESSION", "tok"}}));
  // An inherited key is removed when there is none to give.
  EXPECT_EQ(viewer::viewer_environment("tok", ""), (Env{{"QUILLMERE_SECRET", std::nullopt}, {"QUILLMERE_SESSION", "tok"}}));

  test_support::ScopedEnv session("QUILLMERE_SESSION", std::string("from-env"));
  test_support::ScopedEnv secret("QUILLMERE_SECRET", std::nullopt);
  const std::vector<std::string> typed = {"--view", "N", "--session", "typed"};
  EXPECT_EQ(viewer::viewer_option_or_variable(typed, "--session", "QUILLMERE_SESSION"), "typed");
  EXPECT_EQ(viewer::viewer_option_or_variable({"--view", "N"}, "--session", "QUILLMERE_SESSION"), "from-env");
  EXPECT_EQ(viewer::viewer_option_or_variable({"--view", "N", "--secret"}, "--secret", "QUILLMERE_SECRET"), std::nullopt);
}

}  // namespace
