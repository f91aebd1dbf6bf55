// The TCP stream on both systems (Winsock on Windows): time-outs, the second handle, refusals.
#include "engine/tcp_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/socket.h"
#ifdef __linux__
#include "support/slow_reader.h"
#endif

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

namespace {

// A fake clock that counts the looks at it, so that a test knows when the writer has weighed the
// time the test set.
class WatchedClock final : public core::FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    const auto t = FakeClock::now();
    {
      std::lock_guard lock(mu_);
      ++looks_;
    }
    looked_.notify_all();
    return t;
  }
  // Waits until the clock has been looked at `n` more times, or `done` is ready.
  void wait_for_looks(std::uint64_t n, std::future<core::Status>& done) const {
    std::unique_lock lock(mu_);
    const std::uint64_t target = looks_ + n;
    while (looks_ < target) {
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      looked_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable looked_;
  mutable std::uint64_t looks_ = 0;  // guarded by mu_
};

}  // namespace

// A reader that takes 40 KiB a second keeps a write under a one-second send time-out going for
// seconds: the socket signals room only once a third of its buffer of about 400 KiB is free again
// (three seconds at that pace), but bytes keep moving.
TEST(TcpStream, SlowButSteadyReaderKeepsTheWriteGoing) {
  test_support::SlowLink link = test_support::slow_link(256 * 1024);
  ASSERT_TRUE(link.sender && link.slow);
  ASSERT_TRUE(link.sender->set_send_timeout(std::chrono::milliseconds(1000)).ok());
  // The buffers' worth and three seconds' more at that pace.
  const std::vector<std::uint8_t> answer(640 * 1024, 'x');
  auto writing = std::async(std::launch::async, [&] { return link.sender->write_all(answer); });
  std::vector<std::uint8_t> piece(2048);
  std::size_t got = 0;
  while (writing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    auto n = link.slow->read(piece);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  const core::Status written = writing.get();
  EXPECT_TRUE(written.ok()) << written.error().message << " after " << got << " bytes read";
}

// Measured from the time the peer last took a byte, not from the write's start or by pieces: a
// write outlives many time-outs while its reader takes bytes, and fails once the reader has taken
// none for one whole time-out (and not before). Over a socket pair, where a read frees its bytes
// at once.
TEST(TcpStream, SendTimeOutCountsFromTheLastByteThePeerTook) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto writer = stream_from_fd(core::UniqueFd(fds[0]));
  auto reader = stream_from_fd(core::UniqueFd(fds[1]));
  ASSERT_TRUE(platform::sock::set_option(writer->fd(), SOL_SOCKET, SO_SNDBUF, 16 * 1024).ok());
  WatchedClock clock;
  writer->set_send_clock(clock);
  constexpr auto kLimit = std::chrono::milliseconds(300);
  ASSERT_TRUE(writer->set_send_timeout(kLimit).ok());
  const std::vector<std::uint8_t> answer(16 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return writer->write_all(answer); });
  // Takes everything that waits, then lets the writer see it gone.
  std::vector<std::uint8_t> piece(256 * 1024);
  const auto take = [&] {
    ASSERT_TRUE(reader->read(piece).ok());
    clock.wait_for_looks(3, writing);
  };
  const auto going = [&] { return writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
  clock.wait_for_looks(3, writing);
  // Ten time-outs of a reader that takes bytes every third of one.
  for (int i = 0; i < 30; ++i) {
    take();
    ASSERT_TRUE(going()) << "step " << i;
    clock.advance(kLimit / 3);
  }
  // Silence just short of the time-out since the last bytes taken, bytes taken, and again.
  clock.advance(kLimit - kLimit / 3 - std::chrono::milliseconds(10));
  clock.wait_for_looks(3, writing);
  ASSERT_TRUE(going());
  take();
  clock.advance(kLimit - std::chrono::milliseconds(10));
  clock.wait_for_looks(3, writing);
  ASSERT_TRUE(going());
  // The whole time-out without a byte taken: it fails, with no further time passing.
  clock.advance(std::chrono::milliseconds(10));
  const core::Status written = writing.get();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, core::ErrorKind::TimedOut);
}
#endif

#ifdef __linux__
// What the peer acknowledges counts as progress while the socket stays full. The writer learns a
// large window first, so that its system gathers the bytes in pieces of tens of KiB and takes more of
// a write only once a whole piece's room is free; then the reader's buffer is made small, and with a
// small segment size every few KiB it takes are acknowledged at once. The socket then takes nothing
// for many of the reader's steps (half a time-out each), and only the acknowledgements tell the
// writer that its reader is there.
TEST(TcpStream, BytesThePeerAcknowledgesKeepAFullWriteGoing) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  ASSERT_TRUE(platform::sock::set_option(listener->fd(), IPPROTO_TCP, TCP_MAXSEG, 1024).ok());
  auto writer = tcp_connect("127.0.0.1", listener->port(), std::chrono::seconds(5));
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  auto reader = listener->accept_within(std::chrono::seconds(5));
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  const int writer_fd = (*writer)->fd();
  ASSERT_TRUE(platform::sock::set_option((*reader)->fd(), SOL_SOCKET, SO_RCVBUF, 4 * 1024).ok());
  ASSERT_TRUE(platform::sock::set_option(writer_fd, SOL_SOCKET, SO_SNDBUF, 64 * 1024).ok());
  WatchedClock clock;
  (*writer)->set_send_clock(clock);
  constexpr auto kLimit = std::chrono::milliseconds(100);
  ASSERT_TRUE((*writer)->set_send_timeout(kLimit).ok());
  const std::vector<std::uint8_t> answer(256 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return (*writer)->write_all(answer); });
  struct EndFirst {  // the write fails before its future is waited for, however the test ends
    TcpStream& writer;
    ~EndFirst() { writer.shutdown(); }
  } end_first{**writer};
  ASSERT_TRUE((*reader)->set_read_timeout(std::chrono::seconds(5)).ok());
  const auto unacknowledged = [&] { return platform::sock::unacknowledged(writer_fd).value_or(0); };
  std::vector<std::uint8_t> piece(256 * 1024);
  // What came in large pieces while the window was large.
  for (int i = 0;; ++i) {
    auto n = (*reader)->read(piece);
    ASSERT_TRUE(n.ok() && *n > 0);
    if (*n <= 8 * 1024) break;
    ASSERT_LT(i, 10'000);
  }
  for (int step = 0; step < 20; ++step) {
    // Once the writer has looked since the last step, the reader takes a KiB at a time until its
    // bytes are acknowledged, and the writer looks again.
    clock.wait_for_looks(1, writing);
    const std::uint64_t before = unacknowledged();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (unacknowledged() >= before && std::chrono::steady_clock::now() < until) {
      auto n = (*reader)->read(std::span(piece).first(1024));
      ASSERT_TRUE(n.ok() && *n > 0) << "step " << step;
      for (int i = 0; i < 10 && unacknowledged() >= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_LT(unacknowledged(), before) << "step " << step << ": the reader's bytes were not acknowledged";
    clock.wait_for_looks(2, writing);
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "step " << step;
    clock.advance(kLimit / 2);
  }
}
#endif
