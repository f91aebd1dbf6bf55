// The user channel on either system, between processes of one account: a request and its reply,
// a message cut to the limit, and a client that keeps silent dropped without holding the server.
#include "platform/user_channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/temp_env.h"
#ifdef _WIN32
#include "platform/win/win_util.h"
#else
#include <poll.h>
#include <sys/socket.h>

#include "platform/local_socket.h"
#endif

namespace {

// A connection to the channel that sends nothing.
core::UniqueFd connect_silently(const std::filesystem::path& address) {
#ifdef _WIN32
  platform::win::Handle pipe(
      ::CreateFileW(address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return pipe.to_fd();
#else
  auto fd = platform::connect_local_socket(address, SOCK_SEQPACKET);
  return fd ? std::move(*fd) : core::UniqueFd();
#endif
}

// True once a client's request waits on the server's channel, unread (on Linux, where the order
// makes no difference: once a client waits to be taken).
bool request_waiting(const core::UniqueFd& server) {
#ifdef _WIN32
  DWORD available = 0;
  return ::PeekNamedPipe(platform::win::handle_of(server.get()), nullptr, 0, nullptr, &available, nullptr) &&
         available > 0;
#else
  pollfd p{server.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
#endif
}

struct UserChannel : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path address =
      platform::user_channel_address("test-" + dir.path().filename().string(), dir.path()).value();

  // Answers one client with "got " and the request; the request, or the error.
  std::future<core::Result<std::string>> answer_one(const core::UniqueFd& server) {
    return std::async(std::launch::async, [&server]() -> core::Result<std::string> {
      std::string seen;
      auto answered = platform::answer_user_channel_client(server, [&](std::string_view request) {
        seen = request;
        return std::optional<std::string>("got " + seen);
      });
      if (!answered) return answered.error();
      return seen;
    });
  }
};

TEST_F(UserChannel, RequestAndReply) {
  EXPECT_FALSE(platform::call_user_channel(address, "hello", std::chrono::milliseconds(500)).ok());
  auto server = platform::listen_user_channel(address);
  ASSERT_TRUE(server.ok()) << server.error().message;

  auto served = answer_one(*server);
  EXPECT_EQ(platform::call_user_channel(address, std::string("hello\0", 6), std::chrono::seconds(5)).value_or("?"),
            std::string("got hello\0", 10));
  EXPECT_EQ(served.get().value_or("?"), std::string("hello\0", 6));

  // No reply: the client is told so when its wait ends, or when the server ends the connection.
  auto silent = std::async(std::launch::async, [&] {
    return platform::answer_user_channel_client(*server, [](std::string_view) { return std::optional<std::string>(); });
  });
  EXPECT_FALSE(platform::call_user_channel(address, "no reply", std::chrono::seconds(5)).ok());
  EXPECT_TRUE(silent.get().ok());
}

// A longer message arrives cut to the limit, and the rest of it is not read as anything else: the
// reply, cut as well, reaches the client. The request may be there before the server reads it (as
// on a busy machine; here, on a server that has not waited for a client yet) or come after.
TEST_F(UserChannel, LongerMessagesAreCut) {
  const std::string large(platform::kUserChannelMessageMax + 100, 'x');
  const std::string cut = large.substr(0, platform::kUserChannelMessageMax);
  for (const bool waits_first : {true, false}) {
    SCOPED_TRACE(waits_first ? "the request waits before the server reads" : "the server may read first");
    auto server = platform::listen_user_channel(address);
    ASSERT_TRUE(server.ok()) << server.error().message;
    std::future<core::Result<std::string>> served;
    if (!waits_first) served = answer_one(*server);
    auto call = std::async(std::launch::async,
                           [&] { return platform::call_user_channel(address, large, std::chrono::seconds(30)); });
    if (waits_first) {
      ASSERT_TRUE(test_support::eventually([&] { return request_waiting(*server); }));
      served = answer_one(*server);
    }
    EXPECT_EQ(served.get().value_or("?"), cut);
    EXPECT_EQ(call.get().value_or("?"), ("got " + cut).substr(0, platform::kUserChannelMessageMax));
  }
}

// A client that connects and sends nothing is dropped after the server's wait, unheard; the next
// client is answered.
TEST_F(UserChannel, SilentClientIsDropped) {
  auto server = platform::listen_user_channel(address);
  ASSERT_TRUE(server.ok()) << server.error().message;
  auto served = answer_one(*server);
  core::UniqueFd silent = connect_silently(address);
  ASSERT_TRUE(silent);
  auto dropped = served.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, core::ErrorKind::TimedOut) << dropped.error().message;
  served = answer_one(*server);
  EXPECT_EQ(platform::call_user_channel(address, "next", std::chrono::seconds(5)).value_or("?"), "got next");
  EXPECT_EQ(served.get().value_or("?"), "next");
}

}  // namespace
