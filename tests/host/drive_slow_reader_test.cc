// Slow and stopped readers of the drive share, through the development bridge: a real peer that
// opens the host's records (the preface, the handshake, the purpose, records read whole and opened)
// in front of plain TCP clients, as the account's other computer would. The host's time runs
// kFaster times faster than the wall's (its five minutes pass in ten seconds), and the clients read
// kFaster times faster than the rates they stand for: every wait that is bytes at a rate keeps its
// proportion to the host's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/tcp_stream.h"
#include "host/drive_bridge.h"
#include "host/drive_host.h"
#include "support/fast_clock.h"

namespace host {
namespace {

using host_test::Bridge;
using host_test::DriveHost;
using host_test::eventually;
using namespace std::chrono_literals;

constexpr int kFaster = 30;

// A host sharing Docs with a file far larger than every buffer on the way holds, on the fast
// clock, and the bridge in front of it. The stages before a request is under way get minutes of
// the host's time: they are not what these tests are about.
struct SlowReaderSetup {
  test_support::FastClock clock{kFaster};
  std::uint32_t places;
  DriveHost drive{true, 10min, 10min, 10min, [this](HostNetworkOptions& options) {
                    options.clock = &clock;
                    options.handshake_limit = 10min;
                    options.drive_places = places;
                  }};
  Bridge bridge{drive.host.port, drive.host.key_file("owner-key")};

  explicit SlowReaderSetup(std::uint32_t drive_places = kDriveConnectionLimit) : places(drive_places) {
    const auto big = drive.tree.root() / "docs" / "big.bin";
    std::ofstream(big).put('\0');
    std::filesystem::resize_file(big, 256ull << 20);  // sparse: nothing is written to the disk
    drive.user.give(drive.tree.root() / "docs", drive.tree.root());
  }
  HostNetwork& network() const { return *drive.host.network; }
  // The host's time since the set-up.
  std::chrono::seconds now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start_); }

 private:
  const std::chrono::steady_clock::time_point start_ = clock.now();
};

// A client of the bridge that asks for a file and reads its answer at `rate` bytes a second of
// the host's time, or not at all once stopped.
class Download {
 public:
  Download(const SlowReaderSetup& setup, std::size_t rate, const std::string& path = "/Docs/big.bin")
      : clock_(setup.clock), rate_(rate) {
    auto socket = engine::tcp_connect("127.0.0.1", setup.bridge.port(), 5s);
    if (!socket) return;
    socket_ = std::move(*socket);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bridge\r\n\r\n";
    if (!socket_->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}).ok() ||
        !socket_->set_read_timeout(10ms).ok())
      socket_.reset();
  }
  // Reads what its pace allows by now; false once the connection has ended.
  bool keep_up() {
    if (!socket_) return false;
    const auto now = clock_.now();
    if (!stopped_) {
      if (!paced_since_) paced_since_ = now;
      allowed_ = static_cast<std::size_t>(std::chrono::duration<double>(now - *paced_since_).count() * rate_) + 1;
    }
    std::uint8_t piece[16 * 1024];
    while (got_ < allowed_) {
      auto n = socket_->read(std::span(piece, std::min(sizeof piece, allowed_ - got_)));
      if (!n && n.error().kind == core::ErrorKind::TimedOut) return true;
      if (!n || *n == 0) {
        socket_.reset();
        return false;
      }
      if (got_ < 12) head_.append(reinterpret_cast<const char*>(piece), std::min<std::size_t>(*n, 12 - got_));
      got_ += *n;
    }
    return true;
  }
  // Reads no more from now on.
  void stop() { stopped_ = true; }
  std::size_t got() const { return got_; }
  // The status line's start: "HTTP/1.1 200".
  const std::string& head() const { return head_; }

 private:
  const test_support::FastClock& clock_;
  const std::size_t rate_;
  std::unique_ptr<engine::TcpStream> socket_;
  std::optional<std::chrono::steady_clock::time_point> paced_since_;
  std::size_t allowed_ = 0;
  std::size_t got_ = 0;
  bool stopped_ = false;
  std::string head_;
};

// Keeps the downloads reading at their pace until `done` holds or the host's clock reaches
// `until`; false when one of them ended.
template <typename Done>
bool run_until(const SlowReaderSetup& setup, std::vector<Download*> downloads, std::chrono::seconds until, Done done) {
  while (setup.now() < until && !done()) {
    for (Download* d : downloads)
      if (!d->keep_up()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}
bool run_until(const SlowReaderSetup& setup, std::vector<Download*> downloads, std::chrono::seconds until) {
  return run_until(setup, std::move(downloads), until, [] { return false; });
}

// Readers at 2 and 16 KiB a second keep their downloads for minutes: the host's records to them are
// small, the bridge reads them as its clients take the bytes, and the host waits for the bytes it
// sends to be taken as long as a web server does.
TEST(DriveSlowReaderTest, SlowReadersKeepTheirDownloadsThroughTheBridge) {
  SlowReaderSetup setup;
  ASSERT_NE(setup.bridge.port(), 0);
  Download two_kib(setup, 2 * 1024), sixteen_kib(setup, 16 * 1024);
  std::vector<Download*> both = {&two_kib, &sixteen_kib};
  ASSERT_TRUE(run_until(setup, both, 150s)) << "ended after " << two_kib.got() << " and " << sixteen_kib.got()
                                             << " bytes, at " << setup.now().count() << " s";
  EXPECT_EQ(setup.network().drive_count(), 2u);
  for (const Download* d : both) {
    EXPECT_EQ(d->head(), "HTTP/1.1 200");
    EXPECT_GT(d->got(), 100 * 1024u);
  }
}

// A reader that stops keeps its place while places are free, until nothing of its answer has moved
// for five minutes; then it is ended.
TEST(DriveSlowReaderTest, AStoppedReaderIsEndedAfterFiveMinutes) {
  SlowReaderSetup setup;
  ASSERT_NE(setup.bridge.port(), 0);
  Download reader(setup, 16 * 1024);
  ASSERT_TRUE(run_until(setup, {&reader}, setup.now() + 20s));
  reader.stop();
  const auto stopped = setup.now();
  ASSERT_TRUE(run_until(setup, {&reader}, stopped + 200s));
  EXPECT_EQ(setup.network().drive_count(), 1u) << "ended within " << (setup.now() - stopped).count() << " s";
  // Ended within five minutes of its last byte (and the host's look after them).
  EXPECT_TRUE(run_until(setup, {&reader}, stopped + 450s, [&] { return setup.network().drive_count() == 0; }));
  EXPECT_EQ(setup.network().drive_count(), 0u) << "still served after " << (setup.now() - stopped).count() << " s";
}

// With every place taken, a newcomer takes the place of the reader that stopped, at once; a slow
// reader beside it is not the one idle longest and keeps its download.
TEST(DriveSlowReaderTest, ANewcomerTakesTheStoppedReadersPlace) {
  SlowReaderSetup setup(2);
  ASSERT_NE(setup.bridge.port(), 0);
  Download stopping(setup, 16 * 1024), slow(setup, 2 * 1024);
  ASSERT_TRUE(run_until(setup, {&stopping, &slow}, setup.now() + 20s));
  stopping.stop();
  ASSERT_TRUE(run_until(setup, {&stopping, &slow}, setup.now() + 150s));
  ASSERT_EQ(setup.network().drive_count(), 2u);

  Download newcomer(setup, 1 << 30, "/Docs/a.txt");
  ASSERT_TRUE(run_until(setup, {&slow}, setup.now() + 60s, [&] {
    newcomer.keep_up();
    return newcomer.head().size() == 12;
  }));
  EXPECT_EQ(newcomer.head(), "HTTP/1.1 200");
  EXPECT_TRUE(eventually([&] { return setup.drive.log().find("동시 연결 한도(2개)") != std::string::npos; }));
  const std::size_t before = slow.got();
  EXPECT_TRUE(run_until(setup, {&slow}, setup.now() + 60s)) << "the slow reader was cut";
  EXPECT_GT(slow.got(), before);
}

}  // namespace
}  // namespace host
