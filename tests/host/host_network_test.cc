#include "host/host_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/relay_connect.h"
#include "api/wire_types.h"
#include "core/json_record.h"
#include "engine/tcp_stream.h"
#include "platform/socket.h"
#include "support/dead_port.h"
#include "fakes/devserver/raw_http_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/model_backend.h"
#include "host/probe.h"
#include "host/test_host.h"
#include "host/test_viewer.h"
#include "support/temp_env.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using host_test::eventually;
using host_test::probe;
using host_test::ProbeRun;
using host_test::read_text;
using host_test::TestHost;

int session_count() { return static_cast<int>(active_session_count().load()); }

// True when the peer closed the connection (an end of stream or a reset).
bool closed_by_peer(engine::Stream& socket) {
  std::uint8_t byte;
  auto n = socket.read({&byte, 1});
  return !n.ok() || *n == 0;
}

// Waits for one read: true when the connection ended (closed, reset, or any failure but a
// time-out), false when the read timed out.
bool connection_ended(engine::Stream& socket) {
  std::uint8_t byte;
  auto n = socket.read({&byte, 1});
  if (n.ok()) return *n == 0;
  return n.error().kind != core::ErrorKind::TimedOut;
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
  EXPECT_EQ(session_count(), 20);
  auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
  ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)).ok());
  host_test::TestViewer refused(std::move(socket), "owner-key", host_test::hello());
  EXPECT_FALSE(refused.next_of<engine::Welcome>());  // closed without a word
  EXPECT_EQ(session_count(), 20);
  const std::string line = "[host] 동시 접속 한도(20명)라 새 연결을 받지 않았습니다";
  ASSERT_TRUE(eventually([&] { return host.log().find(line) != std::string::npos; }));
  // When a session leaves, the next viewer is admitted again.
  viewers.pop_back();
  ASSERT_TRUE(eventually([] { return session_count() == 19; }));
  auto next = engine::tcp_connect("127.0.0.1", host.port).value();
  ASSERT_TRUE(next->set_read_timeout(std::chrono::seconds(60)).ok());
  host_test::TestViewer viewer(std::move(next), "owner-key", host_test::hello());
  EXPECT_TRUE(viewer.next_of<engine::Welcome>());
}

// Floods of half-open handshakes and of silent connections, each connection reopened as soon as the
// host cuts it: the owner's probe still gets the screen, directly and through the relay.
TEST(HostNetworkTest, HandshakeFloodsNeverKeepTheOwnerOut) {
  struct Flood {
    const char* name;
    int connections;
    std::vector<std::uint8_t> sends;  // then nothing, until the host cuts it
  };
  const std::vector<std::uint8_t> preface{'Q', 'M', 'K', '1'};
  const Flood floods[] = {{"20 stalled prefaces", 20, preface},
                          {"40 stalled prefaces", 40, preface},
                          {"20 single bytes", 20, {'Q'}},
                          {"100 silent connections", 100, {}}};
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    fakes::StandInRelay relay;
    // One offer per relay attempt, each with a ticket of its own.
    std::atomic<int> offers{0}, ticket{0};
    fakes::RawHttpServer server([&](const fakes::RawRequest& req) {
      if (req.path() != "/v2/relay/poll" || offers.load() == 0) return fakes::RawResponse::json(200, R"({"offers":[]})");
      offers.fetch_sub(1);
      const std::string n = std::to_string(ticket.load());
      api::RelayPollResponse reply{{{"r" + n, relay.address(), "t-" + n, "", ""}}};
      return fakes::RawResponse::json(200, core::json::to_json(reply));
    });
    TestHost host({}, server.url(), "token-1");
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int i = 0; i < flood.connections; ++i) {
      attackers.emplace_back([&] {
        while (!stop) {
          auto socket = engine::tcp_connect("127.0.0.1", host.port);
          if (!socket.ok()) continue;
          if (!flood.sends.empty() && !(*socket)->write_all(flood.sends).ok()) continue;
          (void)(*socket)->set_read_timeout(std::chrono::milliseconds(500));
          while (!stop && !connection_ended(**socket)) {
          }
        }
      });
    }
    // The owner gets the screen: the first frame of a session opened with the owner's key.
    auto gets_the_screen = [](std::unique_ptr<engine::TcpStream> socket) {
      if (!socket || !socket->set_read_timeout(std::chrono::seconds(30)).ok()) return 0;
      auto viewer = host_test::TestViewer::try_open(std::move(socket), "owner-key", host_test::hello());
      return viewer && viewer->next_of<engine::FrameUpdate>() ? 1 : 0;
    };
    int direct = 0, relayed = 0;
    for (int i = 0; i < 8; ++i) {
      auto socket = engine::tcp_connect("127.0.0.1", host.port);
      direct += gets_the_screen(socket.ok() ? std::move(*socket) : nullptr);
      ticket = i + 1;
      offers = 1;
      relayed += gets_the_screen(api::connect_relay(relay.address(), "t-" + std::to_string(i + 1), false));
    }
    stop = true;
    for (auto& t : attackers) t.join();
    EXPECT_GE(direct, 7);
    EXPECT_GE(relayed, 7);
  }
}

// Silent connections (each waits in dispatch for its first byte) are bounded: past the limit the
// oldest is cut to admit the new one, so a flood of them never locks the owner out.
TEST(HostNetworkTest, AFloodOfSilentConnectionsNeverLocksTheOwnerOut) {
  TestHost host;
  std::vector<std::unique_ptr<engine::TcpStream>> idle;
  for (std::uint32_t i = 0; i < kPendingConnectionLimit; ++i)
    idle.push_back(engine::tcp_connect("127.0.0.1", host.port).value());
  ASSERT_TRUE(eventually([] { return pending_connection_count() == kPendingConnectionLimit; }));
  auto extra = engine::tcp_connect("127.0.0.1", host.port).value();
  EXPECT_TRUE(closed_by_peer(*idle.front()));  // the oldest made room
  for (int i = 0; i < 3 * static_cast<int>(kPendingConnectionLimit); ++i)
    idle.push_back(engine::tcp_connect("127.0.0.1", host.port).value());
  ProbeRun run = probe(host, "owner-key", {"--hold", "1"});
  EXPECT_EQ(run.code, 0) << run.report;
  EXPECT_LE(pending_connection_count(), kPendingConnectionLimit + 1);
  idle.clear();
  extra.reset();
  EXPECT_TRUE(eventually([] { return pending_connection_count() == 0; }));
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
  EXPECT_TRUE(eventually([] { return pending_connection_count() == 0; }));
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
  EXPECT_TRUE(eventually([&] { return session_count() == 0; }));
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
  ASSERT_TRUE(eventually([] { return session_count() == 0 && pending_connection_count() == 0; }));
  reset_peer_line_limits();  // earlier tests of this process may have spent the refusal lines
  auto keys = std::make_shared<SharedAccessKeys>();
  keys->set({"owner-key"});
  int starts = 0;
  HostNetworkOptions options;
  options.devices = model_devices({}, std::make_shared<ModelRecord>());
  // The connection thread starts; the session thread does not.
  options.start_thread = [&starts](std::function<void()> body) -> core::Result<std::thread> {
    if (++starts == 2) return core::io_error("could not start a thread: resource limit");
    return core::start_thread(std::move(body));
  };
  auto context = std::make_shared<const HostNetworkContext>(
      HostNetworkContext{"", "", "peer", "dev-host", keys, std::make_shared<HostingFlag>(true), options});
  auto listener = engine::TcpListener::bind("127.0.0.1", 0).value();
  auto viewer_side = engine::tcp_connect("127.0.0.1", listener.port()).value();
  spawn_connection_handler(listener.accept().value(), context);
  // A session's preface, then nothing more: dispatch goes on to admission.
  ASSERT_TRUE(viewer_side->write_all(std::vector<std::uint8_t>{'Q', 'M', 'K', '1'}).ok());
  viewer_side->shutdown();
  EXPECT_TRUE(closed_by_peer(*viewer_side));
  EXPECT_TRUE(eventually([] { return session_count() == 0 && pending_connection_count() == 0; }));
  EXPECT_THAT(read_text(dir.path() / "Quillmere" / "quillmere.log"),
              HasSubstr("[host] 연결 거절/오류: could not start a thread: resource limit"));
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
