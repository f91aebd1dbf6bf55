#include "host/host_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <thread>

#include "api/relay_connect.h"
#include "api/wire_types.h"
#include "core/json_record.h"
#include "engine/tcp_stream.h"
#include "platform/socket.h"
#include "support/dead_port.h"
#include "fakes/devserver/loopback_listener.h"
#include "fakes/devserver/raw_http_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/model_backend.h"
#include "host/probe.h"
#include "host/test_host.h"
#include "host/test_viewer.h"
#include "support/temp_env.h"
#include "platform/local_groups.h"
#include "settings/config_store.h"
#ifndef _WIN32
#include "support/local_user.h"
#endif
#include "support/busy_cores.h"
#include "host/flood.h"
#include "platform/socket.h"

namespace host {
namespace {

// Built with ThreadSanitizer (scripts/test --tsan): the tests that measure memory or fork a flood's
// process skip there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using ::testing::HasSubstr;
using host_test::eventually;
using host_test::probe;
using host_test::ProbeRun;
using host_test::read_text;
using host_test::TestHost;

// True when the peer closed the connection (an end of stream or a reset).
bool closed_by_peer(engine::Stream& socket) {
  std::uint8_t byte;
  auto n = socket.read({&byte, 1});
  return !n.ok() || *n == 0;
}

TEST(HostNetworkTest, ProbeRunsAFullSession) {
  TestHost host;
  ProbeRun run = probe(host, "owner-key");
  EXPECT_EQ(run.code, 0) << run.report;
  EXPECT_THAT(run.report, HasSubstr("환영: dev-host 1280x720 메모=[]\n"));
  EXPECT_THAT(run.report, HasSubstr("  1s 프레임 "));
  EXPECT_THAT(run.report, HasSubstr("  2s 프레임 "));
  EXPECT_THAT(run.report, HasSubstr("화면 1280x720 · 밝은 픽셀 100.0% · "));
  EXPECT_THAT(run.report, HasSubstr("s 세션 끝: Ok(\""));
  EXPECT_TRUE(std::filesystem::file_size(host.dir.path() / "shot.png") > 0);
  EXPECT_TRUE(eventually([&] { return host.log().find("[host] 'probe' 연결 종료") != std::string::npos; }));
  EXPECT_THAT(host.record->events(), ::testing::Contains("mouse_move(100,100)"));
}

TEST(HostNetworkTest, ProbeOutcomes) {
  {
    SCOPED_TRACE("wrong key");
    TestHost host;
    ProbeRun run = probe(host, "stranger");
    EXPECT_EQ(run.code, 3);
    EXPECT_THAT(run.report, HasSubstr("화면을 받지 못했습니다"));
    EXPECT_THAT(run.report, HasSubstr("PermissionDenied: 원격 컴퓨터가 접속 키를 받아 주지 않았습니다"));
    EXPECT_TRUE(eventually([&] { return host.log().find("[host] 연결 거절/오류: ") != std::string::npos; }));
  }
  {
    SCOPED_TRACE("black screen");
    ModelOptions black;
    black.solid_rgb = 0;
    TestHost host(black);
    ProbeRun run = probe(host, "owner-key");
    EXPECT_EQ(run.code, 4);
    EXPECT_THAT(run.report, HasSubstr("밝은 픽셀 0.0%"));
  }
  {
    SCOPED_TRACE("guest asking a size");
    TestHost host;
    ProbeRun run = probe(host, "guest-key", {"--want", "1920x1080"});
    EXPECT_EQ(run.code, 0);
    EXPECT_THAT(run.report, HasSubstr("메모=[호스트 해상도 유지 (컴퓨터 주인이 아닌 접속)]"));
    EXPECT_THAT(host.record->events(), ::testing::Not(::testing::Contains("set_display_mode(1920,1080)")));
  }
  {
    SCOPED_TRACE("owner asking a size");
    TestHost host;
    ProbeRun run = probe(host, "owner-key", {"--want", "1920x1080"});
    EXPECT_EQ(run.code, 0);
    EXPECT_THAT(run.report, HasSubstr("환영: dev-host 1920x1080"));
    EXPECT_THAT(host.record->events(), ::testing::Contains("set_display_mode(1920,1080)"));
  }
}

TEST(HostNetworkTest, RevokedKeyEndsTheProbeEarly) {
  TestHost host;
  // The key goes once the probe has its first frame: its first pointer move comes after it. The
  // hold is far longer than the session then lasts, however slow the machine.
  std::thread revoke([&] {
    ASSERT_TRUE(eventually([&] { return !host.record->events().empty(); }, std::chrono::seconds(120)));
    host.keys->set({"owner-key"});
  });
  ProbeRun run = probe(host, "guest-key", {"--hold", "120"});
  revoke.join();
  EXPECT_EQ(run.code, 5) << run.report;
  EXPECT_THAT(run.report, HasSubstr("세션 끝: Ok(\"호스트가 공유를 껐습니다\")"));
  EXPECT_THAT(run.report, HasSubstr("세션이 시험 시간보다 먼저 끝났습니다"));
}

// Sessions count against the limit once their viewer has proved a key: twenty open sessions, and
// the twenty-first is refused after its handshake with nothing answered; connections still in
// their handshake never count.
TEST(HostNetworkTest, AdmissionLimitRefusesTheTwentyFirst) {
  TestHost host;
  std::vector<std::unique_ptr<engine::TcpStream>> stalled;  // a preface's first four bytes, then nothing
  for (int i = 0; i < 25; ++i) {
    stalled.push_back(engine::tcp_connect("127.0.0.1", host.port).value());
    ASSERT_TRUE(stalled.back()->write_all(std::vector<std::uint8_t>{'Q', 'M', 'K', '1'}).ok());
  }
  std::vector<std::unique_ptr<host_test::TestViewer>> viewers;
  for (int i = 0; i < 20; ++i) {
    auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
    ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)).ok());
    viewers.push_back(std::make_unique<host_test::TestViewer>(std::move(socket), "owner-key", host_test::hello()));
    ASSERT_TRUE(viewers.back()->next_of<engine::Welcome>()) << i;
  }
  EXPECT_EQ(host.sessions(), 20u);
  auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)).ok());
  host_test::TestViewer refused(std::move(socket), "owner-key", host_test::hello());
  EXPECT_FALSE(refused.next_of<engine::Welcome>());  // closed without a word
  EXPECT_EQ(host.sessions(), 20u);
  const std::string line = "[host] 동시 접속 한도(20명)라 새 연결을 받지 않았습니다";
  ASSERT_TRUE(eventually([&] { return host.log().find(line) != std::string::npos; }));
  // When a session leaves, the next viewer is admitted again.
  viewers.pop_back();
  ASSERT_TRUE(eventually([&] { return host.sessions() == 19; }));
  auto next = engine::tcp_connect("127.0.0.1", host.port).value();
  ASSERT_TRUE(next->set_read_timeout(std::chrono::seconds(60)).ok());
  host_test::TestViewer viewer(std::move(next), "owner-key", host_test::hello());
  EXPECT_TRUE(viewer.next_of<engine::Welcome>());
}

// The owner's viewer, 8 times directly and 8 times through the relay, while a flood runs: how
// often it got the screen (the first frame of a session opened with the owner's key) each way.
struct OwnerTries {
  int direct = 0;
  int relayed = 0;
};

// How the owner's viewer tries: its first record held back that long after the host's preface
// (a viewer that far away), and how long it waits for each answer.
struct OwnerWay {
  std::chrono::milliseconds hold{0};
  std::chrono::milliseconds patience{30'000};
};

// 1 when the owner's viewer on `socket` gets the first frame, else 0.
int owner_gets_the_screen(std::unique_ptr<engine::TcpStream> socket, const OwnerWay& way) {
  if (!socket || !socket->set_read_timeout(way.patience).ok()) return 0;
  auto viewer = host_test::TestViewer::try_open(std::move(socket), "owner-key", host_test::hello(), way.hold);
  return viewer && viewer->next_of<engine::FrameUpdate>() ? 1 : 0;
}

// A host polling a stand-in server that offers one relay join per try of the owner's, beside
// `flood_offers` offers of another account's: each at a relay that takes the join and hangs up, or,
// with `flood_waits`, at the stand-in relay, where the host's join waits for a viewer that never
// comes.
struct RelayedHost {
  fakes::StandInRelay relay;
  std::atomic<int> offers{0}, ticket{0};
  int flood_offers = 0;
  bool flood_waits = false;
  bool owner_offer_first = false;
  fakes::LoopbackListener other_relay{0, [](core::UniqueFd&) {}};
  const std::string other_relay_address = "127.0.0.1:" + std::to_string(other_relay.port());
  fakes::RawHttpServer server{[this](const fakes::RawRequest& req) {
    if (req.path() != "/v2/relay/poll" || offers.load() == 0) return fakes::RawResponse::json(200, R"({"offers":[]})");
    offers.fetch_sub(1);
    const std::string n = std::to_string(ticket.load());
    api::RelayPollResponse reply;
    const api::RelayOffer owner{"r" + n, relay.address(), "t-" + n, "owner", ""};
    if (owner_offer_first) reply.offers.push_back(owner);
    for (int i = 0; i < flood_offers; ++i)
      reply.offers.push_back({"x" + n + "-" + std::to_string(i), flood_waits ? relay.address() : other_relay_address,
                              "x-" + n + "-" + std::to_string(i), "other", ""});
    if (!owner_offer_first) reply.offers.push_back(owner);
    return fakes::RawResponse::json(200, core::json::to_json(reply));
  }};
  TestHost host;

  explicit RelayedHost(std::optional<std::uint32_t> places = pending_limit_for(platform::sock::descriptor_limit()),
                       std::function<void(HostNetworkOptions&)> adjust = {})
      : host(TestHost::PendingPlaces{places}, server.url(), "token-1", std::move(adjust)) {}

  // 1 when the owner's viewer, joining the relay for the offer of try `i`, gets the screen.
  int relayed_try(int i, const OwnerWay& way) {
    ticket = i + 1;
    offers = 1;
    return owner_gets_the_screen(api::connect_relay(relay.address(), "t-" + std::to_string(i + 1), false), way);
  }

  OwnerTries owner_tries(OwnerWay way = {}) {
    OwnerTries tries;
    for (int i = 0; i < 8; ++i) {
      auto socket = engine::tcp_connect("127.0.0.1", host.port);
      tries.direct += owner_gets_the_screen(socket.ok() ? std::move(*socket) : nullptr, way);
      tries.relayed += relayed_try(i, way);
    }
    return tries;
  }
};

// Raises this process's descriptor limit as far as it may go (a flood of thousands of connections
// holds both ends here); gives the limit in force.
std::uint64_t raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  return platform::sock::descriptor_limit();
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Every shape of flood that a peer who reaches the port can make, each connection reopened as soon
// as the host cuts it: one byte, a stalled preface, silence, or a whole handshake (under a key
// the host does not have) trickled a byte every 20 ms. The owner's viewer still gets the screen,
// directly and through the relay.
TEST(HostNetworkTest, FloodsNeverKeepTheOwnerOut) {
  std::vector<std::uint8_t> trickled = bytes("QMK10123456789abcdef");
  trickled.insert(trickled.end(), {0, 0, 0, 32});  // a 32-byte first record that no key opens
  trickled.resize(trickled.size() + 32, 0x5a);
  const host_test::FloodShape floods[] = {
      {"64 single bytes", 64, {'Q'}, {}, {}},
      {"400 single bytes", 400, {'Q'}, {}, {}},
      {"1,000 single bytes", 1000, {'Q'}, {}, {}},
      {"1,000 stalled prefaces", 1000, bytes("QMK1"), {}, {}},
      {"100 silent connections", 100, {}, {}, {}},
      {"400 handshakes trickled a byte every 20 ms", 400, {}, trickled, std::chrono::milliseconds(20)},
  };
  raise_descriptor_limit();
  for (const bool busy : {false, true}) {
    // On two busy cores, the host, the flood and the owner share them with two spinning threads.
    std::optional<test_support::BusyCores> cores;
    if (busy) cores.emplace();
    for (const auto& shape : floods) {
      SCOPED_TRACE(shape.name + (busy ? " on two busy cores" : ""));
      RelayedHost host;
      host_test::Flood flood(host.host.port, shape);
      ASSERT_TRUE(eventually([&] { return flood.all_open(); }));
      const OwnerTries tries = host.owner_tries();
      EXPECT_GE(tries.direct, 7);
      EXPECT_GE(tries.relayed, 7);
    }
  }
}

// The floods below run on Linux: under Wine every socket is also a descriptor of the one Wine
// server, and these floods have not been sized for it yet.
#ifndef _WIN32
// The opening of a session whose first record announces the most a first record may hold:
// the viewer's preface and the record's length, 24 bytes.
std::vector<std::uint8_t> endless_record_opening() {
  std::vector<std::uint8_t> opening = bytes("QMK10123456789abcdef");
  opening.insert(opening.end(), {0, 0, 0xff, 0xff});
  return opening;
}

// Steady floods of first records that never end, reopened when cut, at rates and from sources of
// the flood's choosing, and a burst then silence; the owner's first record a round trip after the
// host's preface. A place lasts for as many acceptances as there are places, whatever the others
// send, so the owner still gets the screen, directly and through the relay.
TEST(HostNetworkTest, SteadyTricklesNeverKeepTheOwnerOut) {
  if (raise_descriptor_limit() < 12'000) GTEST_SKIP() << "the machine's descriptor limit is below 12,000";
  const std::vector<std::uint8_t> record(0xffff, 0x5a);
  std::vector<std::uint8_t> burst = endless_record_opening();
  burst.resize(2048, 0x5a);
  using std::chrono::milliseconds;
  struct Case {
    host_test::FloodShape flood;
    milliseconds hold;
  };
  const Case cases[] = {
      {{"5,000 sources at 200 B/s, the owner 50 ms away", 5000, endless_record_opening(), record, {}, 200}, milliseconds(50)},
      {{"5,000 sources at 200 B/s, the owner 150 ms away", 5000, endless_record_opening(), record, {}, 200}, milliseconds(150)},
      {{"5,000 from one source at 1,000 B/s", 5000, endless_record_opening(), record, {}, 1000, true}, milliseconds(50)},
      {{"5,000 sources at 4,000 B/s", 5000, endless_record_opening(), record, {}, 4000}, milliseconds(50)},
      {{"5,000 sources, 2 KB each then silence", 5000, burst, {}, {}}, milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood.name);
    RelayedHost host;
    host_test::Flood flood(host.host.port, c.flood);
    ASSERT_TRUE(eventually([&] { return flood.all_open(); }, std::chrono::seconds(120)));
    const OwnerTries tries = host.owner_tries({c.hold});
    EXPECT_GE(tries.direct, 7);
    EXPECT_GE(tries.relayed, 7);
  }
}

// A desktop starts programs with a soft limit of 1,024 descriptors under a far higher hard one: the
// host raises it and takes the places the hard limit allows. A flood of 1,000 connections at
// 1,000 B/s, from a process of its own, then leaves the owner the screen.
TEST(HostNetworkTest, ADesktopsSoftDescriptorLimitIsRaised) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "the flood's process forks this one, and ThreadSanitizer ends a forked child that starts threads";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 8'192) GTEST_SKIP() << "the hard descriptor limit is below 8,192";
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  RelayedHost host(std::nullopt);
  EXPECT_EQ(platform::sock::descriptor_limit(), limit.rlim_max == RLIM_INFINITY ? 1u << 20 : limit.rlim_max);
  EXPECT_GT(host.host.network->pending_limit(), 1'000u);
  host_test::ChildFlood flood(
      host.host.port, {"1,000 at 1,000 B/s", 1000, endless_record_opening(), std::vector<std::uint8_t>(0xffff, 0x5a), {}, 1000});
  ASSERT_TRUE(flood.started());
  const std::uint32_t full = std::min<std::uint32_t>(900, host.host.network->pending_limit() - 16);
  ASSERT_TRUE(eventually([&] { return host.host.pending() >= full; }, std::chrono::seconds(120)));
  const OwnerTries tries = host.owner_tries({std::chrono::milliseconds(50)});
  EXPECT_GE(tries.direct, 7);
  EXPECT_GE(tries.relayed, 7);
}

// Resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A handshake's buffer grows with the bytes that came, not with the length the peer announced:
// 4,000 connections that send a preface and the length of the largest first record cost the host
// well under what 4,000 such records would (256 MiB).
TEST(HostNetworkTest, AnnouncedLengthsReserveNothing) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer's own memory grows with the connections' threads: resident memory tells nothing";
  if (raise_descriptor_limit() < 9'000) GTEST_SKIP() << "the machine's descriptor limit is below 9,000";
  RelayedHost host(4096);
  const std::uint64_t before = resident_bytes();
  host_test::Flood flood(host.host.port, {"4,000 prefaces and lengths", 4000, endless_record_opening(), {}, {}});
  ASSERT_TRUE(eventually([&] { return flood.all_open() && host.host.pending() == 4000; }, std::chrono::seconds(120)));
  const std::uint64_t after = resident_bytes();
  EXPECT_LT(after - std::min(after, before), 16u << 20) << "resident memory grew by " << (after - before) / 1024 << " KiB";
}

// A thousand relay offers of another account's ahead of the owner's, each join a round trip of
// 30 ms away: the owner's is joined beside them rather than after them (one after the other, it
// came after 30 s), and its viewer, waiting at the relay, hears the host well within 10 s, however
// busy the machine.
TEST(HostNetworkTest, AThousandRelayOffersNeverHoldTheOwnerBack) {
  raise_descriptor_limit();
  RelayedHost host(std::nullopt, [](HostNetworkOptions& options) {
    options.connect_relay = [](const std::string& relay, const std::string& ticket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the relay's round trip
      return api::connect_relay(relay, ticket, true);
    };
  });
  host.flood_offers = 1000;
  const OwnerTries tries = host.owner_tries({std::chrono::milliseconds(0), std::chrono::seconds(10)});
  EXPECT_GE(tries.relayed, 7);
  EXPECT_GE(tries.direct, 7);
}

// Another account's offers, more than the relay road's places, in every poll with the owner's
// offer first: each joined at the stand-in relay, where no viewer ever comes. The relay road counts
// its places by the requester the server names, so the flood cuts its own joins and the owner's
// relayed viewer, 150 ms from the host, gets the screen every time.
TEST(HostNetworkTest, AnotherAccountsRelayOffersLeaveTheOwnerItsPlace) {
  raise_descriptor_limit();
  RelayedHost host;
  host.flood_offers = 400;
  host.flood_waits = true;
  host.owner_offer_first = true;
  int screens = 0;
  for (int i = 0; i < 3; ++i) screens += host.relayed_try(i, {std::chrono::milliseconds(150)});
  EXPECT_EQ(screens, 3);
}

// The owner's viewer proved its key from its address; then silent connections from a thousand
// other addresses, each reopened as soon as the host cuts it, keep the fresh places changing hands
// at the host's full accept rate (64 places here: each lasts a few milliseconds). The owner's viewer,
// 300 ms away, still gets the screen every time: its address keeps places of its own.
TEST(HostNetworkTest, AnAddressThatProvedAKeyKeepsItsPlaceUnderAFlood) {
  raise_descriptor_limit();
  TestHost host(TestHost::PendingPlaces{64});
  auto first = engine::tcp_connect("127.0.0.1", host.port);
  ASSERT_EQ(owner_gets_the_screen(first.ok() ? std::move(*first) : nullptr, {}), 1);
  host_test::Flood flood(host.port, {"1,000 silent from 1,000 addresses", 1000, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return flood.all_open() && flood.reopened() > 1000; }, std::chrono::seconds(120)));
  int screens = 0;
  for (int i = 0; i < 3; ++i) {
    auto socket = engine::tcp_connect("127.0.0.1", host.port);
    screens += owner_gets_the_screen(socket.ok() ? std::move(*socket) : nullptr, {std::chrono::milliseconds(300)});
  }
  EXPECT_EQ(screens, 3);
}

// The owner's viewer proved its key from its address; then a flood from that very address (another
// account on the owner's computer, anyone behind the same NAT), each connection reopened as soon as
// the host cuts it. The places kept for a proven address come on top of the fresh ones: the flood
// takes the kept places from the owner's viewer at once, but holding fewer connections than there
// are fresh places it never takes the fresh place, and the owner, 50 ms away, gets the screen.
TEST(HostNetworkTest, AFloodFromTheOwnersOwnAddressNeverKeepsItOut) {
  if (raise_descriptor_limit() < 8'192) GTEST_SKIP() << "the machine's descriptor limit is below 8,192";
  const std::vector<std::uint8_t> record(0xffff, 0x5a);
  auto from_owner = [](host_test::FloodShape shape) {
    shape.one_source = true;
    shape.source = INADDR_LOOPBACK;
    return shape;
  };
  const host_test::FloodShape floods[] = {
      from_owner({"70 silent", 70, {}, {}, {}}),
      from_owner({"64 single bytes", 64, {'Q'}, {}, {}}),
      from_owner({"400 single bytes", 400, {'Q'}, {}, {}}),
      from_owner({"2,000 first records at 1,000 B/s", 2000, endless_record_opening(), record, {}, 1000}),
  };
  for (const bool busy : {false, true}) {
    std::optional<test_support::BusyCores> cores;
    if (busy) cores.emplace();
    for (const auto& shape : floods) {
      SCOPED_TRACE(shape.name + (busy ? " on two busy cores" : ""));
      TestHost host(TestHost::PendingPlaces{kPendingConnectionCeiling});
      auto first = engine::tcp_connect("127.0.0.1", host.port);
      ASSERT_EQ(owner_gets_the_screen(first.ok() ? std::move(*first) : nullptr, {}), 1);
      host_test::Flood flood(host.port, shape);
      ASSERT_TRUE(eventually([&] { return flood.all_open(); }, std::chrono::seconds(120)));
      int screens = 0;
      for (int i = 0; i < 8; ++i) {
        auto socket = engine::tcp_connect("127.0.0.1", host.port);
        screens += owner_gets_the_screen(socket.ok() ? std::move(*socket) : nullptr, {std::chrono::milliseconds(50)});
      }
      EXPECT_GE(screens, 7);
    }
  }
}

// A member of the access group holds the settings lock while the settings file is one a load
// repairs under that lock (garbage, or hard-linked elsewhere by the member), and drive-share
// openings keep coming: the host's admission never loads the settings itself, and the owner's
// viewer gets the screen every time.
TEST(HostNetworkTest, AMemberHoldingTheSettingsLockNeverStallsAdmission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the access group and accounts";
  ASSERT_TRUE(platform::create_local_group(platform::kAccessGroup).ok());
  const gid_t group = *platform::local_group_id(platform::kAccessGroup);
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  if (!member) GTEST_SKIP() << "useradd could not make a test account";
  for (const bool hard_linked : {false, true}) {
    SCOPED_TRACE(hard_linked ? "hard-linked" : "garbage");
    TestHost host(TestHost::FileSettings{});
    const std::filesystem::path folder = host.dir.path() / "Quillmere";
    const std::filesystem::path file = folder / "config.json";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(host.dir.path(), static_cast<std::filesystem::perms>(0755));
    ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 03770), 0);
    settings::Config config;
    config.peer_id = "host-peer";
    ASSERT_TRUE(settings::save_machine_config(config).ok());
    ASSERT_TRUE(settings::update_config([](settings::Config&) { return core::Status(); }).ok());  // makes the lock file
    if (hard_linked) {
      const std::string link = (folder / "mine").string();
      ASSERT_EQ(member->run([&] { return ::link(file.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
    } else {
      std::ofstream(file, std::ios::trunc) << "{ not settings";
    }
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const std::string lock_file = file.string() + ".lock";
    const pid_t holder = member->start([&] {
      const int fd = ::open(lock_file.c_str(), O_RDWR);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "!", 1) != 1) return 1;
      for (;;) ::pause();
    });
    ASSERT_GT(holder, 0);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1) << "the member could not take the lock";
    std::atomic<bool> done{false};
    std::thread drive_openings([&] {
      while (!done) {
        if (auto socket = engine::tcp_connect("127.0.0.1", host.port); socket.ok())
          (void)(*socket)->write_all(bytes("QMRVQMK10123456789abcdef"));
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    int screens = 0;
    for (int i = 0; i < 8; ++i) {
      auto socket = engine::tcp_connect("127.0.0.1", host.port);
      screens += owner_gets_the_screen(socket.ok() ? std::move(*socket) : nullptr, {{}, std::chrono::seconds(10)});
    }
    done = true;
    drive_openings.join();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(held[0]);
    ::close(held[1]);
    EXPECT_EQ(screens, 8);
  }
}
#endif

// Ten thousand silent connections, more than the pending places of any descriptor limit: the ones
// with the least progress for their age go, and the owner's handshake, which makes progress at
// once, is never among them.
TEST(HostNetworkTest, TenThousandSilentConnectionsNeverKeepTheOwnerOut) {
  if (raise_descriptor_limit() < 16'000) GTEST_SKIP() << "the machine's descriptor limit is below 16,000";
  RelayedHost host;
  host_test::Flood flood(host.host.port, {"10,000 silent connections", 10'000, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return flood.all_open(); }, std::chrono::seconds(120)));
  EXPECT_LE(host.host.pending(), host.host.network->pending_limit());
  const OwnerTries tries = host.owner_tries();
  EXPECT_GE(tries.direct, 7);
  EXPECT_GE(tries.relayed, 7);
  EXPECT_GT(flood.reopened(), 0u);
}

// Ten thousand connections opened and closed as fast as a peer can, on two busy cores: the host
// neither ends nor stops serving.
TEST(HostNetworkTest, AStormOfShortConnectionsLeavesTheHostServing) {
  test_support::BusyCores cores;
  TestHost host;
  std::vector<std::thread> storm;
  for (int t = 0; t < 4; ++t) {
    storm.emplace_back([&host] {
      for (int i = 0; i < 2'500; ++i) {
        auto socket = engine::tcp_connect("127.0.0.1", host.port);
        if (socket.ok() && i % 2 == 0) (void)(*socket)->write_all(std::vector<std::uint8_t>{'Q', 'M'});
      }
    });
  }
  for (auto& t : storm) t.join();
  ProbeRun run = probe(host, "owner-key", {"--hold", "1"});
  EXPECT_EQ(run.code, 0) << run.report;
  EXPECT_TRUE(eventually([&] { return host.pending() == 0; }));
}

// Past the pending places, the newcomer is admitted and the connection with the least progress for
// its age is cut: among silent ones, the oldest.
TEST(HostNetworkTest, AFloodOfSilentConnectionsNeverLocksTheOwnerOut) {
  TestHost host(TestHost::PendingPlaces{64});
  std::vector<std::unique_ptr<engine::TcpStream>> idle;
  for (std::uint32_t i = 0; i < 64; ++i) idle.push_back(engine::tcp_connect("127.0.0.1", host.port).value());
  ASSERT_TRUE(eventually([&] { return host.pending() == 64; }));
  auto extra = engine::tcp_connect("127.0.0.1", host.port).value();
  EXPECT_TRUE(closed_by_peer(*idle.front()));  // the oldest made room
  for (int i = 0; i < 3 * 64; ++i) idle.push_back(engine::tcp_connect("127.0.0.1", host.port).value());
  ProbeRun run = probe(host, "owner-key", {"--hold", "1"});
  EXPECT_EQ(run.code, 0) << run.report;
  EXPECT_LE(host.pending(), 64u);
  idle.clear();
  extra.reset();
  EXPECT_TRUE(eventually([&] { return host.pending() == 0; }));
}

// A connection that has not finished its handshake within the limit is cut, long before the 20 s
// that dispatch waits for a first byte.
TEST(HostNetworkTest, AHandshakeThatTakesTooLongIsCut) {
  TestHost host({}, "", "", std::chrono::seconds(1));
  for (const bool says_something : {false, true}) {
    SCOPED_TRACE(says_something ? "a preface, then silence" : "silent");
    auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
    if (says_something) {
      ASSERT_TRUE(socket->write_all(std::vector<std::uint8_t>{'Q', 'M', 'K', '1'}).ok());
    }
    ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(15)).ok());
    std::uint8_t byte;
    auto n = socket->read({&byte, 1});
    const bool timed_out = !n.ok() && n.error().kind == core::ErrorKind::TimedOut;
    EXPECT_FALSE(timed_out) << "still open after 15 s";
  }
  EXPECT_TRUE(eventually([&] { return host.pending() == 0; }));
}

// Settings saved just after the network's start loaded them (here: during that very load) are
// loaded at the settings thread's first look, not left until the file changes again.
TEST(HostNetworkTest, SettingsSavedAsTheNetworkStartsAreLoaded) {
  std::atomic<int> loads{0}, saved_seen{0};
  const std::string saved_name = "saved as the host started";
  TestHost host(TestHost::PendingPlaces{std::nullopt}, "", "", [&](HostNetworkOptions& options) {
    options.settings_check = std::chrono::milliseconds(50);
    options.load_config = [&] {
      settings::Config loaded = settings::load_config();
      if (loads++ == 0) {
        settings::Config changed = loaded;
        changed.host_name = saved_name;
        EXPECT_TRUE(settings::save_machine_config(changed).ok());
      }
      if (loaded.host_name == saved_name) ++saved_seen;
      return loaded;
    };
  });
  EXPECT_TRUE(eventually([&] { return saved_seen.load() > 0; }, std::chrono::seconds(10)));
}

TEST(HostNetworkTest, KeyHeldAtCloseIsReleased) {
  TestHost host;
  auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
  {
    host_test::TestViewer viewer(std::move(socket), "owner-key", host_test::hello());
    ASSERT_TRUE(viewer.next_of<engine::Welcome>());
    viewer.send(engine::Key{0x5B, true});
    ASSERT_TRUE(eventually([&] { return host.record->keys_down().count(0x5B) == 1; }));
  }  // the viewer vanishes with the key down
  EXPECT_TRUE(eventually([&] { return host.sessions() == 0; }));
  EXPECT_TRUE(host.record->keys_down().empty());
}

TEST(HostNetworkTest, HostingOffRefusesNewAndEndsRunning) {
  TestHost host;
  auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
  host_test::TestViewer viewer(std::move(socket), "owner-key", host_test::hello());
  ASSERT_TRUE(viewer.next_of<engine::Welcome>());
  *host.hosting = false;
  auto bye = viewer.next_of<engine::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->text, "호스트가 공유를 껐습니다");
  auto late = engine::tcp_connect("127.0.0.1", host.port).value();
  EXPECT_TRUE(closed_by_peer(*late));
}

TEST(HostNetworkTest, SessionThreadThatCannotStartUndoesTheCount) {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data("ProgramData", dir.path().string());
  auto keys = std::make_shared<SharedAccessKeys>();
  keys->set({"owner-key"});
  HostNetworkOptions options;
  options.devices = model_devices({}, std::make_shared<ModelRecord>());
  options.listen_address = "127.0.0.1";
  options.port = 0;
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  options.listening = [bound](std::uint16_t port) { bound->store(port); };
  options.start_thread = [](std::function<void()>) -> core::Result<std::thread> {
    return core::io_error("could not start a thread: resource limit");
  };
  auto network = HostNetwork::start("", "", "peer", "dev-host", keys, std::make_shared<HostingFlag>(true), options);
  ASSERT_TRUE(network.ok());
  ASSERT_TRUE(eventually([&] { return bound->load() != 0; }));
  auto socket = engine::tcp_connect("127.0.0.1", bound->load()).value();
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)).ok());
  host_test::TestViewer viewer(std::move(socket), "owner-key", host_test::hello());
  EXPECT_FALSE(viewer.next_of<engine::Welcome>());  // closed: no thread to serve it
  EXPECT_TRUE(eventually([&] { return (*network)->session_count() == 0 && (*network)->pending_count() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return read_text(dir.path() / "Quillmere" / "quillmere.log")
               .find("[host] 연결 거절/오류: could not start a thread: resource limit") != std::string::npos;
  }));
}

// The relay road: the poll finds offers, skips one whose relay cannot be reached, joins the next
// with "QMR1 <ticket> h", and a viewer joining with "v" gets a full session.
TEST(HostNetworkTest, RelayOfferAnsweredByThePoll) {
  fakes::StandInRelay relay;
  const std::string dead_relay = "127.0.0.1:" + std::to_string(test_support::dead_port());
  std::atomic<int> polls{0};
  fakes::RawHttpServer server([&](const fakes::RawRequest& req) {
    if (req.path() != "/v2/relay/poll") return fakes::RawResponse::json(404, "{}");
    if (++polls != 1) return fakes::RawResponse::json(200, R"({"offers":[]})");
    api::RelayPollResponse reply{{{"a1", dead_relay, "dead", "", ""}, {"a2", relay.address(), "t-123", "", ""}}};
    return fakes::RawResponse::json(200, core::json::to_json(reply));
  });
  TestHost host({}, server.url() + "//", "token-1");
  auto viewer_socket = api::connect_relay(relay.address(), "t-123", false);
  ASSERT_TRUE(viewer_socket);
  const int viewer_fd = viewer_socket->fd();
  host_test::TestViewer viewer(std::move(viewer_socket), "owner-key", host_test::hello());
  auto welcome = viewer.next_of<engine::Welcome>();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->host_name, "dev-host");
  ASSERT_TRUE(viewer.next_of<engine::FrameUpdate>());
  // A viewer that half-closes after its Quit still gets the host's Bye.
  viewer.send(engine::Quit{});
  platform::sock::shutdown_sending(viewer_fd);
  EXPECT_TRUE(viewer.next_of<engine::Bye>());
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/v2/relay/poll");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].body, R"({"peer_id":"host-peer"})");
  EXPECT_EQ(relay.pairs(), 1);
}

TEST(HostNetworkTest, RelayPollWaitsForASessionToken) {
  fakes::RawHttpServer server([](const fakes::RawRequest&) { return fakes::RawResponse::json(200, R"({"offers":[]})"); });
  TestHost host({}, server.url(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace host
