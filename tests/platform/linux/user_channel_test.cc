// The user channel on Linux: the folder it lies in, and the kernel's word on the account at the
// other end when another account can reach the socket or took its name.
#include "platform/user_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "platform/local_socket.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UserChannelAddress, RuntimeFolderWhenItIsThisUsersAloneElseTheFallback) {
  test_support::TempDir root;
  const fs::path runtime = root.path() / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  {
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(platform::user_channel_address("ch", root.path() / "fallback").value_or(""), runtime / "ch");
    EXPECT_FALSE(fs::exists(root.path() / "fallback"));
  }

  const fs::path open_folder = root.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(runtime, link);
  const fs::path others = root.path() / "others";
  ASSERT_EQ(::mkdir(others.c_str(), 0700), 0);
  const bool can_give_away = ::chown(others.c_str(), 65534, 65534) == 0;
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
  } cases[] = {{"unset", std::nullopt},
               {"relative", std::string("runtime")},
               {"missing", (root.path() / "missing").string()},
               {"open to others", open_folder.string()},
               {"a link to a private folder", link.string()},
               {"another account's", can_give_away ? others.string() : open_folder.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime);
    const fs::path fallback = root.path() / ("fallback-" + std::string(c.what).substr(0, 4));
    EXPECT_EQ(platform::user_channel_address("ch", fallback).value_or(""), fallback / "ch");
    EXPECT_EQ(mode_of(fallback), 0700u);
  }

  // A fallback folder that others may enter, or a path too long for a socket address: none.
  test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(platform::user_channel_address("ch", open_folder));
  EXPECT_FALSE(platform::user_channel_address(std::string(120, 'c'), runtime));
}

// Another account beside this one, and a folder for the channel.
struct UserChannelAccounts : ::testing::Test {
  void SetUp() override {
    if (!other) GTEST_SKIP() << "needs root and useradd to run as another account";
  }
  std::unique_ptr<test_support::LocalUser> other = test_support::LocalUser::create();
  test_support::TempDir dir;
  fs::path address = dir.path() / "ch";
};

// Another account whose way to the socket is open (as a careless folder would leave it) connects
// and sends a request: the server drops it unheard and unanswered.
TEST_F(UserChannelAccounts, ServerHearsNoClientOfAnotherAccount) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  auto server = platform::listen_user_channel(address);
  ASSERT_TRUE(server.ok()) << server.error().message;
  ASSERT_EQ(::chmod(address.c_str(), 0666), 0);

  bool heard = false;
  auto answered = std::async(std::launch::async, [&] {
    return platform::answer_user_channel_client(*server, [&](std::string_view) {
      heard = true;
      return std::optional<std::string>("reply");
    });
  });
  const int got_reply = other->run([&] {
    auto fd = platform::connect_local_socket(address, SOCK_SEQPACKET);
    if (!fd) return 2;
    // The server may have dropped the connection before this is sent.
    (void)::send(fd->get(), "request", 7, MSG_NOSIGNAL);
    char buf[16];
    return ::recv(fd->get(), buf, sizeof buf, 0) > 0 ? 1 : 0;
  });
  EXPECT_EQ(got_reply, 0);
  const auto result = answered.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, core::ErrorKind::PermissionDenied);
  EXPECT_FALSE(heard);
}

// Another account took the channel's name in a folder it may write to: a client sends it nothing.
TEST_F(UserChannelAccounts, ClientSendsNothingToAServerOfAnotherAccount) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  int ready[2], received[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(received), 0);
  const pid_t squatter = other->start([&] {
    auto server = platform::listen_local_socket(address, SOCK_SEQPACKET, 0666, 4);
    if (!server) return 2;
    (void)::write(ready[1], "r", 1);
    pollfd p{server->get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return 3;
    core::UniqueFd client(::accept(server->get(), nullptr, nullptr));
    char buf[256];
    pollfd c{client.get(), POLLIN, 0};
    const ssize_t n = ::poll(&c, 1, 3'000) == 1 ? ::recv(client.get(), buf, sizeof buf, 0) : 0;
    if (n > 0) (void)::write(received[1], buf, static_cast<std::size_t>(n));
    return 0;
  });
  ::close(ready[1]);
  ::close(received[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto call = platform::call_user_channel(address, "secret link", std::chrono::seconds(5));
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().kind, core::ErrorKind::PermissionDenied);
  int status = 0;
  ::waitpid(squatter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char buf[256];
  EXPECT_EQ(::read(received[0], buf, sizeof buf), 0);
  ::close(received[0]);
}

}  // namespace
