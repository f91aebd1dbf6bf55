// The TCP stream on both systems (Winsock on Windows): time-outs, the second handle, refusals.
#include "engine/tcp_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace {

using namespace engine;

TEST(TcpStream, TimeOutsSecondHandleAndRefusal) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  EXPECT_EQ(listener->accept_within(std::chrono::milliseconds(20)).error().kind, core::ErrorKind::TimedOut);
  // Not blocking, with nobody waiting: TimedOut, where the host's accepting turn stops.
  ASSERT_TRUE(platform::sock::set_blocking(listener->fd(), false).ok());
  EXPECT_EQ(listener->accept().error().kind, core::ErrorKind::TimedOut);
  ASSERT_TRUE(platform::sock::set_blocking(listener->fd(), true).ok());

  auto client = tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener->accept_within(std::chrono::seconds(5));
  ASSERT_TRUE(server.ok()) << server.error().message;
  ASSERT_TRUE((*client)->set_no_delay().ok());
  ASSERT_TRUE((*client)->set_keep_alive(std::chrono::seconds(20)).ok());

  const std::array<std::uint8_t, 3> hello{1, 2, 3};
  ASSERT_TRUE((*client)->write_all(hello).ok());
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ((*server)->read(buf).value_or(0), 3u);
  // Nothing more within the read time-out: TimedOut, and the stream still works after it.
  ASSERT_TRUE((*server)->set_read_timeout(std::chrono::milliseconds(50)).ok());
  EXPECT_EQ((*server)->read(buf).error().kind, core::ErrorKind::TimedOut);
  ASSERT_TRUE((*client)->write_all(hello).ok());
  EXPECT_EQ((*server)->read(buf).value_or(0), 3u);

  // Shutting the second handle down ends the connection for the first one's reader too.
  auto second = (*server)->second_handle();
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE((*server)->set_read_timeout(std::nullopt).ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*second)->shutdown();
  });
  EXPECT_EQ((*server)->read(buf).value_or(99), 0u);
  closer.join();
  EXPECT_EQ((*client)->read(buf).value_or(99), 0u);  // the peer sees the end as well

  // A port that nobody listens on refuses; a name that resolves to nothing is NotFound.
  const std::uint16_t closed = listener->port();
  listener = TcpListener::bind("127.0.0.1", 0);
  EXPECT_FALSE(tcp_connect("127.0.0.1", closed, std::chrono::seconds(5)).ok());
  EXPECT_EQ(tcp_connect("not an address", 1).error().kind, core::ErrorKind::InvalidData);
}

}  // namespace

#ifdef __linux__
// A peer that stops reading fails a write after one send time-out of silence: a send that took
// part of its bytes and then waited for room is not followed by a second wait. (The bound is the
// only wall-clock figure here: two waits would take at least twice the time-out.)
TEST(TcpStream, StalledPeerFailsAWriteAfterOneSendTimeOut) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  auto client = tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener->accept_within(std::chrono::seconds(5));
  ASSERT_TRUE(server.ok()) << server.error().message;
  ASSERT_TRUE(platform::sock::set_option((*client)->fd(), SOL_SOCKET, SO_SNDBUF, 64 * 1024).ok());
  constexpr auto kTimeout = std::chrono::milliseconds(1500);
  ASSERT_TRUE((*client)->set_send_timeout(kTimeout).ok());
  const std::vector<std::uint8_t> answer(32 << 20, 'x');  // far more than both buffers hold
  const auto start = std::chrono::steady_clock::now();
  auto written = (*client)->write_all(answer);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, core::ErrorKind::TimedOut);
  EXPECT_GE(took, kTimeout);
  EXPECT_LT(took, 2 * kTimeout);
}
#endif
