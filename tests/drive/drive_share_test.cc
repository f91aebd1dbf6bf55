#include "drive/drive_share.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "drive/http_peer.h"
#include "drive/share_tree.h"
#include "platform/file_util.h"
#include "support/eventually.h"
#include "support/serving_user.h"

namespace drive_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// serve_drive_share with the given shares and the owner key "owner-key"; the lines it logs are
// collected.
struct Server {
  std::vector<settings::ShareConf> shares;
  std::vector<std::string> lines;
  std::mutex mu;
  std::chrono::milliseconds idle{60'000};

  std::function<void(std::unique_ptr<engine::Stream>)> serve() {
    return [this](std::unique_ptr<engine::Stream> socket) {
      drive::DriveShareOptions options;
      options.load_config = [this] {
        settings::Config config;
        config.owner_key = "owner-key";
        config.drive_shares = shares;
        return config;
      };
      options.refusal_log = [this](std::string_view line) { record(line); };
      options.webdav.log = [this](std::string_view line) { record(line); };
      options.progress_timeout = idle;
      drive::serve_drive_share(std::move(socket), options);
    };
  }
  void record(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Also: what a write or copy of an earlier run, killed midway, left in a share is removed when the
// share starts serving, and nothing else: the user's own items named like the program's stay.
TEST(DriveShareTest, ServesTheSharesAndEndsAfterSilence) {
  ShareTree tree;
  test_support::ServingUser user(tree.root());
  drive::load_temp_name_key();  // the key an earlier run would have used
  const std::string upload = platform::temp_name_of_another_run(), copy = platform::temp_name_of_another_run();
  ShareTree::write(tree.root() / "docs" / upload, "half an upload");
  std::filesystem::create_directories(tree.root() / "docs" / "sub" / copy / "inner");
  ShareTree::write(tree.root() / "docs" / ".quillmere-AAAAAAAAAAAA.tmp", "the user's own");
  std::filesystem::create_directories(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner");
  ShareTree::write(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt", "the user's own");
  user.give(tree.root() / "docs", tree.root());
  Server server;
  server.shares = tree.shares();
  server.idle = std::chrono::milliseconds(300);
  HttpPeer peer(server.serve(), "owner-key");
  ASSERT_FALSE(peer.handshake_error());
  peer.send(request("GET", "/Docs/a.txt"));
  auto reply = peer.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_TRUE(peer.ends());  // nothing more within the idle time
  EXPECT_TRUE(test_support::eventually([&] {
    return !std::filesystem::exists(tree.root() / "docs" / upload) &&
           !std::filesystem::exists(tree.root() / "docs" / "sub" / copy);
  }));
  EXPECT_TRUE(std::filesystem::exists(tree.root() / "docs" / "sub"));
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / ".quillmere-AAAAAAAAAAAA.tmp"), "the user's own");
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt"), "the user's own");
}

TEST(DriveShareTest, RefusalsBeforeServing) {
  ShareTree tree;
  struct Case {
    std::string name;
    std::vector<settings::ShareConf> shares;
    std::string key, purpose;
    bool handshake;  // the peer gets the host's preface
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no shares", {}, "owner-key", "quillvault-v1", false, {}},
      {"wrong key", tree.shares(), "stranger", "quillvault-v1", true, {std::string(drive::kDriveShareRefusedLine)}},
      {"purpose with a line feed", tree.shares(), "owner-key", "quillvault-v1\n", true, {}},
      {"purpose one character off", tree.shares(), "owner-key", "quillvault-v2", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.shares = c.shares;
    {
      HttpPeer peer(server.serve(), c.key, c.purpose);
      EXPECT_EQ(!peer.handshake_error(), c.handshake);
      peer.send(request("GET", "/Docs/a.txt"));
      EXPECT_FALSE(peer.reply());
    }
    EXPECT_EQ(server.log(), c.log);
  }
}

// A privileged server reaches only what the session's user may reach.
TEST(DriveShareTest, RootServesWithTheSessionUsersRights) {
  if (!test_support::ServingUser::privileged()) GTEST_SKIP() << "needs root";
  test_support::TempDir dir;
  const fs::path pub = dir.path() / "pub";
  fs::create_directories(pub / "locked");
  ShareTree::write(pub / "open.txt", "open");
  ShareTree::write(pub / "private.txt", "private");
  ShareTree::write(pub / "locked" / "inner.txt", "inner");
  test_support::ServingUser user(dir.path());
  user.give(pub, dir.path());
  // Root's own files in the shared folder stay root's.
  ::chown((pub / "private.txt").c_str(), 0, 0);
  ::chmod((pub / "private.txt").c_str(), 0600);
  ::chown((pub / "locked").c_str(), 0, 0);
  ::chmod((pub / "locked").c_str(), 0700);
  // A write-protected file of root's in the user's writable folder: replacing it needs only the
  // folder's permission, but the file's own decides.
  ShareTree::write(pub / "protected.txt", "root's");
  ::chown((pub / "protected.txt").c_str(), 0, 0);
  ::chmod((pub / "protected.txt").c_str(), 0444);
  // A share of a folder only root may enter.
  fs::create_directories(dir.path() / "root-only");
  ::chmod((dir.path() / "root-only").c_str(), 0700);
  ShareTree::write(dir.path() / "root-only" / "shadow", "root's");

  Server server;
  server.shares = {{"Pub", pub.string(), false}, {"Root", (dir.path() / "root-only").string(), false}};
  HttpPeer peer(server.serve(), "owner-key");
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/Pub/open.txt", "", 200},      {"GET", "/Pub/private.txt", "", 403},
      {"GET", "/Pub/locked/inner.txt", "", 403}, {"PROPFIND", "/Pub/locked", "", 403},
      {"GET", "/Root/shadow", "", 403},       {"PUT", "/Root/planted", "x", 403},
      {"PUT", "/Pub/new.txt", "new", 201},   {"PUT", "/Pub/protected.txt", "mine", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    peer.send(request(c.method, c.target, c.body));
    auto reply = peer.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  struct stat made {};
  ASSERT_EQ(::stat((pub / "new.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, user.file_owner());
  EXPECT_EQ(ShareTree::read(dir.path() / "root-only" / "shadow"), "root's");
  EXPECT_EQ(ShareTree::read(pub / "protected.txt"), "root's");
  ASSERT_EQ(::stat((pub / "protected.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "root-only" / "planted"));
  // The failures were logged (the log is written with the server's own rights).
  EXPECT_THAT(server.log(), ::testing::Contains(HasSubstr("[drive] GET 실패 (403): ")));
}

// Root serves shares only with a console user's rights other than its own: with nobody on the
// screen, or root there (whose files include the machine's secrets), every connection is refused
// and the log says why.
TEST(DriveShareTest, RootWithoutASessionUserOrWithRootOnTheScreenRefuses) {
  if (!test_support::ServingUser::privileged()) GTEST_SKIP() << "needs root";
  for (const std::string user : {"", "root"}) {
    SCOPED_TRACE(user.empty() ? "nobody on the screen" : user);
    ShareTree tree;
    test_support::ServingUser on_screen(tree.root(), user);
    Server server;
    server.shares = tree.shares();
    HttpPeer peer(server.serve(), "owner-key");
    ASSERT_FALSE(peer.handshake_error());
    peer.send(request("GET", "/Docs/a.txt"));
    EXPECT_FALSE(peer.reply());
    ASSERT_EQ(server.log().size(), 1u);
    EXPECT_THAT(server.log()[0], ::testing::StartsWith(std::string(drive::kDriveShareRefusedLine)));
    if (!user.empty()) {
      EXPECT_THAT(server.log()[0], HasSubstr("root 권한으로 내보내지 않습니다"));
    }
  }
}

}  // namespace
}  // namespace drive_test
