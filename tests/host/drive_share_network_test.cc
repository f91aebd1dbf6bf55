// Drive-share connections through the host network, byte by byte on a raw socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "drive/drive_share.h"
#include "drive/http_peer.h"
#include "drive/share_tree.h"
#include "engine/secure_channel.h"
#include "engine/tcp_stream.h"
#include "fakes/fake_stream.h"
#include "host/drive_host.h"
#include "platform/socket.h"
#include "platform/socket_poller.h"
#include "host/test_viewer.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using host_test::eventually;
using host_test::DriveHost;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every byte until the host closes the connection.
std::size_t bytes_until_closed(engine::Stream& socket) {
  std::size_t total = 0;
  std::uint8_t piece[256];
  for (;;) {
    auto n = socket.read(piece);
    if (!n.ok() || *n == 0) return total;
    total += *n;
  }
}

// The drive-share opening after "QMRV": the handshake with `key` and the purpose record.
std::optional<engine::SessionKeys> open_drive(engine::Stream& socket, const std::string& key,
                                              std::string_view purpose = drive::kDriveSharePurpose) {
  auto keys = engine::viewer_handshake(socket, key);
  if (!keys.ok()) return std::nullopt;
  EXPECT_TRUE(engine::write_record(keys->viewer_to_host, socket, bytes_of(purpose)).ok());
  return std::move(*keys);
}

TEST(DriveShareNetworkTest, PrefaceInTwoPiecesIsServed) {
  DriveHost drive_host;
  auto socket = drive_host.connect();
  ASSERT_TRUE(socket->write_all(bytes_of("QM")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(socket->write_all(bytes_of("RV")).ok());
  auto keys = open_drive(*socket, "owner-key");
  ASSERT_TRUE(keys);
  engine::SecureStream stream(std::move(socket), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer));
  ASSERT_TRUE(stream.write(bytes_of("GET /Docs/a.txt HTTP/1.1\r\n\r\n")).ok());
  ASSERT_TRUE(stream.flush().ok());
  drive_test::ReplyReader replies(stream);
  auto reply = replies.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  // Served: out of the pending connections, and never one of the sessions.
  EXPECT_TRUE(eventually([&] { return drive_host.host.pending() == 0; }));
  EXPECT_EQ(drive_host.host.sessions(), 0u);
}

// Only a session's preface goes to the session path: other openings are closed unanswered and
// never count as sessions.
TEST(DriveShareNetworkTest, OtherOpeningsAreClosedUnanswered) {
  DriveHost drive_host(true, std::chrono::seconds(2));  // the three bytes wait out the first stage
  {
    SCOPED_TRACE("three bytes, then nothing");
    auto socket = drive_host.connect();
    ASSERT_TRUE(socket->write_all(bytes_of("QMR")).ok());
    EXPECT_EQ(bytes_until_closed(*socket), 0u);
    EXPECT_EQ(drive_host.host.sessions(), 0u);
  }
  {
    SCOPED_TRACE("lower case");
    auto socket = drive_host.connect();
    ASSERT_TRUE(socket->write_all(bytes_of("qmrv0123456789abcdef")).ok());
    EXPECT_EQ(bytes_until_closed(*socket), 0u);
    EXPECT_TRUE(eventually([&] { return count_of(drive_host.log(), "not a Quillmere session") == 1; }));
  }
  {
    SCOPED_TRACE("a session preface");
    host_test::TestViewer viewer(drive_host.connect(), "owner-key", host_test::hello());
    EXPECT_TRUE(viewer.next_of<engine::Welcome>());
  }
  EXPECT_THAT(drive_host.log(), ::testing::Not(HasSubstr("[drive]")));
}

TEST(DriveShareNetworkTest, Refusals) {
  {
    SCOPED_TRACE("no shared folder");
    DriveHost drive_host(false);
    auto socket = drive_host.connect();
    ASSERT_TRUE(socket->write_all(bytes_of("QMRVQMK10123456789abcdef")).ok());
    EXPECT_EQ(bytes_until_closed(*socket), 0u);
    EXPECT_TRUE(eventually([&] { return drive_host.host.pending() == 0; }));
    EXPECT_THAT(drive_host.log(), ::testing::Not(HasSubstr("[drive]")));
  }
  {
    SCOPED_TRACE("wrong key, twelve times");
    DriveHost drive_host;
    for (int i = 0; i < 12; ++i) {
      auto socket = drive_host.connect();
      ASSERT_TRUE(socket->write_all(bytes_of("QMRV")).ok());
      ASSERT_TRUE(open_drive(*socket, "stranger"));
      EXPECT_EQ(bytes_until_closed(*socket), 0u);  // after the host's 20-byte preface
    }
    // One line each, through the limit of the host's peer-caused lines.
    EXPECT_TRUE(eventually([&] { return count_of(drive_host.log(), std::string(drive::kDriveShareRefusedLine)) == 10; }));
  }
  for (std::string purpose : {"quillvault-v1\n", "quillvault-v2"}) {
    SCOPED_TRACE("purpose " + purpose);
    DriveHost drive_host;
    auto socket = drive_host.connect();
    ASSERT_TRUE(socket->write_all(bytes_of("QMRV")).ok());
    ASSERT_TRUE(open_drive(*socket, "owner-key", purpose));
    EXPECT_EQ(bytes_until_closed(*socket), 0u);
    EXPECT_TRUE(eventually([&] { return drive_host.host.pending() == 0; }));
    EXPECT_THAT(drive_host.log(), ::testing::Not(HasSubstr("[drive]")));
  }
  {
    SCOPED_TRACE("first record too late");
    DriveHost drive_host(true, std::chrono::milliseconds(300));
    auto socket = drive_host.connect();
    ASSERT_TRUE(socket->write_all(bytes_of("QMRV")).ok());
    ASSERT_TRUE(engine::viewer_handshake(*socket, "owner-key").ok());
    EXPECT_EQ(bytes_until_closed(*socket), 0u);  // the record never came
    EXPECT_TRUE(eventually([&] { return count_of(drive_host.log(), std::string(drive::kDriveShareRefusedLine)) == 1; }));
  }
}

// A served connection that stays idle after its answer gives its place back.
TEST(DriveShareNetworkTest, IdleConnectionEndsAfterItsAnswer) {
  DriveHost drive_host(true, std::chrono::seconds(20), std::chrono::milliseconds(300));
  auto socket = drive_host.connect();
  ASSERT_TRUE(socket->write_all(bytes_of("QMRV")).ok());
  auto keys = open_drive(*socket, "owner-key");
  ASSERT_TRUE(keys);
  engine::SecureStream stream(std::move(socket), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer));
  ASSERT_TRUE(stream.write(bytes_of("GET /Docs/a.txt HTTP/1.1\r\n\r\n")).ok());
  ASSERT_TRUE(stream.flush().ok());
  drive_test::ReplyReader replies(stream);
  ASSERT_TRUE(replies.reply());
  std::uint8_t byte;
  EXPECT_EQ(stream.read(std::span(&byte, 1)).value_or(1), 0u);  // closed by the host, not our 60 s
}

// A served connection: its peer's side of the secure stream, a second handle of the socket (to see
// the connection end, or to send raw bytes), and a copy of the sending keys for records of one's own.
struct Served {
  std::unique_ptr<engine::Stream> watch;
  std::unique_ptr<engine::CipherState> send_keys;
  engine::SecureStream stream;
};

Served serve_one(const DriveHost& drive_host) {
  auto socket = drive_host.connect();
  EXPECT_TRUE(socket->write_all(bytes_of("QMRV")).ok());
  auto keys = open_drive(*socket, "owner-key");
  EXPECT_TRUE(keys);
  auto watch = socket->second_handle().value();
  auto send_keys = std::make_unique<engine::CipherState>(keys->viewer_to_host.key);
  send_keys->counter = keys->viewer_to_host.counter;
  return Served{std::move(watch), std::move(send_keys),
                engine::SecureStream(std::move(socket), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer))};
}

bool send_text(engine::SecureStream& stream, std::string_view text) {
  return stream.write(bytes_of(text)).ok() && stream.flush().ok();
}

// True once the host has closed the connection (a read gives the end), false while it is open.
bool closed_by_host(engine::Stream& watch) {
  EXPECT_TRUE(watch.set_read_timeout(std::chrono::milliseconds(200)).ok());
  std::uint8_t byte;
  auto n = watch.read(std::span(&byte, 1));
  return (n.ok() && *n == 0) || (!n.ok() && n.error().kind != core::ErrorKind::TimedOut);
}

// Keeps connections at work from a thread of the test: one more header line on each at once and
// then every second, well within kDriveIdleAfter, so none turns idle while a newcomer comes.
class KeepBusy {
 public:
  explicit KeepBusy(std::vector<engine::SecureStream*> streams)
      : thread_([streams = std::move(streams)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          do {
            for (engine::SecureStream* stream : streams) EXPECT_TRUE(send_text(*stream, "X-Slow: 1\r\n"));
          } while (!wake.wait_for(lock, stop, std::chrono::seconds(1), [&] { return stop.stop_requested(); }));
        }) {}

 private:
  std::jthread thread_;
};

// When every place is taken by connections that are at work, a newcomer is answered 503 with
// Retry-After and nobody is cut; once one has been idle a while (blocked on its peer, no byte
// moving), it makes room for the next newcomer, and the others keep their places.
TEST(DriveShareNetworkTest, EveryPlaceTakenAnswersBusyUntilOneIsIdle) {
  // The header blocks stay open through the idle time; their own deadline is not what this is about.
  DriveHost drive_host(true, std::chrono::seconds(20), std::chrono::seconds(60), std::chrono::minutes(10));
  auto* network = drive_host.host.network.get();
  std::vector<Served> served;
  for (std::uint32_t i = 0; i < kDriveConnectionLimit; ++i) {
    served.push_back(serve_one(drive_host));
    ASSERT_TRUE(send_text(served.back().stream, "GET /Docs/a.txt HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return drive_host.host.pending() == 0 && network->drive_count() == kDriveConnectionLimit; }));
  auto streams_but = [&](std::optional<std::size_t> left_out) {
    std::vector<engine::SecureStream*> streams;
    for (std::size_t i = 0; i < served.size(); ++i)
      if (i != left_out) streams.push_back(&served[i].stream);
    return streams;
  };
  {
    SCOPED_TRACE("every place at work");
    KeepBusy busy(streams_but(std::nullopt));
    ASSERT_TRUE(eventually([&] { return network->drive_idle_count() == 0; }));
    Served late = serve_one(drive_host);
    drive_test::ReplyReader replies(late.stream);
    auto reply = replies.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("Retry-After"), std::to_string(kDriveRetryAfter.count()));
    EXPECT_TRUE(eventually([&] { return closed_by_host(*late.watch); }));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(closed_by_host(*served[i].watch)) << i;
  }
  // Every place turns idle; then every one but the sixth is at work again, and the host has read
  // their lines before the owner comes: the sixth alone is idle.
  ASSERT_TRUE(eventually([&] { return network->drive_idle_count() == kDriveConnectionLimit; }));
  {
    KeepBusy busy(streams_but(5));
    ASSERT_TRUE(eventually([&] { return network->drive_idle_count() == 1; }));
    Served owner = serve_one(drive_host);
    ASSERT_TRUE(send_text(owner.stream, "GET /Docs/a.txt HTTP/1.1\r\n\r\n"));
    drive_test::ReplyReader replies(owner.stream);
    auto reply = replies.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(eventually([&] { return closed_by_host(*served[5].watch); }));
  }
  EXPECT_TRUE(eventually([&] { return drive_host.log().find("동시 연결 한도(256개)") != std::string::npos; }));
  // The first, older but not idle, is still served.
  ASSERT_TRUE(send_text(served[0].stream, "\r\n"));
  drive_test::ReplyReader first(served[0].stream);
  auto answered = first.reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
}

// A download read slowly but steadily is at work, not idle, even while the host spends longer than
// kDriveIdleAfter writing one record into a full socket: the socket's progress counts, not the end
// of each write. The reader first stops until the host counts it idle, then reads 32 KiB a second,
// far slower than a record goes, and the host must see it at work again and keep seeing it so.
TEST(DriveShareNetworkTest, ASlowSteadyDownloadIsNeverIdle) {
  DriveHost drive_host;
  auto* network = drive_host.host.network.get();
  {
    // More than the kernel's buffers on both sides hold, so that the host's write blocks.
    std::ofstream out(drive_host.tree.root() / "docs" / "big.bin", std::ios::binary);
    const std::vector<char> mib(1 << 20, 'b');
    for (int i = 0; i < 24; ++i) out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  }
  drive_host.user.give(drive_host.tree.root() / "docs", drive_host.tree.root());
  Served reader = serve_one(drive_host);
  ASSERT_TRUE(send_text(reader.stream, "GET /Docs/big.bin HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return network->drive_idle_count() == 1; }));

  // Raw bytes off the socket, 4 KiB every 125 ms; none is decrypted.
  const auto start = std::chrono::steady_clock::now();
  std::uint8_t piece[4096];
  std::vector<std::chrono::milliseconds> seen_idle;
  for (int step = 1; step <= 12 * 8; ++step) {
    auto n = reader.watch->read(piece);
    ASSERT_TRUE(n.ok() && *n > 0) << "the host ended the download";
    std::this_thread::sleep_until(start + step * std::chrono::milliseconds(125));
    // Its first look after the reading began may come a while later.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (since >= std::chrono::seconds(4) && network->drive_idle_count() != 0) seen_idle.push_back(since);
  }
  EXPECT_THAT(seen_idle, ::testing::IsEmpty()) << "counted idle while the reader took bytes";
}

// A peer that sends a byte now and then, each within the read time-out, cannot stretch the wait for
// a request or a header block: each stage has a deadline of its own.
TEST(DriveShareNetworkTest, TrickledBytesDoNotStretchAStage) {
  struct Case {
    const char* name;
    bool in_headers;  // else between requests, a record's bytes one by one
  };
  for (const Case& c : {Case{"header lines", true}, Case{"a record's bytes", false}, Case{"empty lines", false}}) {
    SCOPED_TRACE(c.name);
    DriveHost drive_host(true, std::chrono::seconds(20), std::chrono::seconds(1), std::chrono::seconds(1));
    Served one = serve_one(drive_host);
    std::function<bool()> next_piece;
    std::size_t sent = 0;
    std::vector<std::uint8_t> record;
    if (c.in_headers) {
      ASSERT_TRUE(send_text(one.stream, "GET /Docs/a.txt HTTP/1.1\r\n"));
      next_piece = [&] { return send_text(one.stream, "X-Slow: 1\r\n"); };
    } else if (std::string_view(c.name) == "empty lines") {
      // Between requests, an empty line now and then, each well within the wait for a request.
      next_piece = [&] { return send_text(one.stream, "\r\n"); };
    } else {
      // One request's record, made on a pipe with the connection's keys, then sent byte by byte.
      auto [near, far] = fakes::fake_stream_pair();
      ASSERT_TRUE(engine::write_record(*one.send_keys, *near, bytes_of("GET /Docs/a.txt HTTP/1.1\r\n\r\n")).ok());
      record = near->written();
      next_piece = [&] { return sent < record.size() && one.watch->write_all(std::span(&record[sent], 1)).ok(); };
    }
    for (int step = 0; step < 100 && !closed_by_host(*one.watch); ++step) {
      if (!next_piece()) break;
      ++sent;
    }
    EXPECT_TRUE(closed_by_host(*one.watch)) << "still open after " << sent << " pieces";
  }
}

// The bytes of the owner's transfers: a pattern no shifted or spliced copy repeats.
std::vector<std::uint8_t> transfer_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// Paces a transfer at `rate` bytes a second.
struct Pace {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double rate;
  void after(std::size_t done) const {
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(done / rate * 1e6)));
  }
};

// The owner downloads and uploads a file at 3 MB/s, again and again on the same connections, while
// a flood of connections proved with the same key arrives: 296 PUTs that send their headers and one
// body byte and then stall, and 300 that trickle their header lines, each reopened as the host cuts
// it or answers it busy. The owner's last transfers begin once the host has ended one of the
// flood's connections, however long the flood takes to arrive. Working transfers are never the ones cut: each
// completes whole.
TEST(DriveShareNetworkTest, TheOwnersTransfersCompleteThroughAFloodOfSlowRequests) {
  constexpr std::size_t size = 8u << 20;
  constexpr double kRate = 3e6;
  DriveHost drive_host;
  const auto download = transfer_bytes(size, 1), upload = transfer_bytes(size, 2);
  {
    std::ofstream out(drive_host.tree.root() / "docs" / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(download.data()), static_cast<std::streamsize>(download.size()));
  }
  drive_host.user.give(drive_host.tree.root() / "docs", drive_host.tree.root());

  // The flood's connections the host ended (cut, or answered busy when every place was taken).
  std::atomic<int> reopened{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto another_round = [&](bool began_in_flood) { return !began_in_flood && std::chrono::steady_clock::now() < give_up; };
  std::atomic<std::size_t> got{0}, sent{0};
  std::atomic<bool> get_whole{false};
  std::atomic<int> put_status{0};
  std::thread getter([&] {
    Served owner = serve_one(drive_host);
    drive_test::ReplyReader replies(owner.stream);
    std::vector<std::uint8_t> body(size);
    bool began_in_flood = false;
    do {
      began_in_flood = reopened > 0;
      ASSERT_TRUE(send_text(owner.stream, "GET /Docs/big.bin HTTP/1.1\r\n\r\n"));
      auto head = replies.reply_head();
      ASSERT_TRUE(head);
      ASSERT_EQ(head->status, 200);
      std::size_t round = 0;
      const Pace pace{std::chrono::steady_clock::now(), kRate};
      while (round < size) {
        auto n = replies.read(std::span(body.data() + round, std::min<std::size_t>(64 * 1024, size - round)));
        if (!n.ok() || *n == 0) break;
        round += *n;
        got += *n;
        pace.after(round);
      }
      if (round != size || body != download) return;
    } while (another_round(began_in_flood));
    get_whole = began_in_flood;
  });
  std::thread putter([&] {
    Served owner = serve_one(drive_host);
    drive_test::ReplyReader replies(owner.stream);
    bool began_in_flood = false;
    do {
      began_in_flood = reopened > 0;
      put_status = 0;
      ASSERT_TRUE(send_text(owner.stream, "PUT /Docs/up.bin HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
      const Pace pace{std::chrono::steady_clock::now(), kRate};
      for (std::size_t round = 0; round < size;) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, size - round);
        if (!owner.stream.write(std::span(upload.data() + round, n)).ok() || !owner.stream.flush().ok()) return;
        round += n;
        sent += n;
        pace.after(round);
      }
      auto reply = replies.reply();
      if (!reply || (reply->status != 201 && reply->status != 204)) return;
      put_status = reply->status;
    } while (another_round(began_in_flood));
    if (!began_in_flood) put_status = 0;
  });

  // The flood arrives once both transfers run, and every connection the host cuts (or answers
  // busy) is opened again until the transfers end.
  ASSERT_TRUE(eventually([&] { return got > 0 && sent > 0; }));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    // More slow PUTs than places, then the slow headers, each a moment after the one before (as
    // separate clients come); the PUTs past the places come 100 ms apart, so that every earlier
    // one is at work when each comes.
    constexpr std::size_t kPlaces = kDriveConnectionLimit, kSlowPuts = kPlaces + 40, kSlowloris = 300;
    auto poller = platform::SocketPoller::create().value();
    std::vector<std::optional<Served>> open(kSlowPuts + kSlowloris);
    auto fd_of = [&](std::size_t i) { return dynamic_cast<engine::TcpStream&>(*open[i]->watch).fd(); };
    auto start = [&](std::size_t i) {
      open[i].emplace(serve_one(drive_host));
      if (i < kSlowPuts)
        (void)send_text(open[i]->stream, "PUT /Docs/slow" + std::to_string(i) +
                                             ".bin HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nx");
      else
        (void)send_text(open[i]->stream, "GET /Docs/a.txt HTTP/1.1\r\n");
      (void)poller->watch(fd_of(i), i);
      std::this_thread::sleep_for(std::chrono::milliseconds(i >= kPlaces && i < kSlowPuts ? 100 : 5));
    };
    for (std::size_t i = 0; i < open.size() && flooding; ++i) start(i);
    std::vector<platform::SocketPoller::Event> ready;
    auto next_trickle = std::chrono::steady_clock::now();
    while (flooding) {
      (void)poller->wait(std::chrono::milliseconds(100), ready);
      for (const auto& event : ready) {
        std::uint8_t scratch[4096];
        long n;
        while ((n = platform::sock::recv_ready(fd_of(event.token), scratch, sizeof scratch)) > 0) {
        }
        if (n < 0 && platform::sock::would_block()) continue;
        poller->forget(fd_of(event.token));
        open[event.token].reset();
        ++reopened;
        start(event.token);
      }
      if (std::chrono::steady_clock::now() >= next_trickle) {
        for (std::size_t i = kSlowPuts; i < open.size(); ++i) (void)send_text(open[i]->stream, "X");
        next_trickle += std::chrono::seconds(1);
      }
    }
    for (std::size_t i = 0; i < open.size(); ++i)
      if (open[i]) poller->forget(fd_of(i));
  });
  getter.join();
  putter.join();
  flooding = false;
  flood.join();
  EXPECT_GT(reopened.load(), 0) << "the flood never found the places full";
  EXPECT_TRUE(get_whole) << "the owner's download was cut or wrong after " << got << " bytes";
  EXPECT_TRUE(put_status == 201 || put_status == 204) << "the owner's upload was cut after " << sent << " bytes";
  std::ifstream in(drive_host.tree.root() / "docs" / "up.bin", std::ios::binary);
  const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(stored == upload) << "stored " << stored.size() << " bytes";
}

}  // namespace
}  // namespace host
