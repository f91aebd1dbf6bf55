// The stand-in server and relay that later end-to-end runs rely on: a viewer's relay offer reaches
// the host's poll, both join the relay with the ticket and their bytes meet; CCTV snapshots go up
// and come down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "platform/socket.h"
#include "support/eventually.h"
#include "support/no_new_threads.h"

namespace api {
namespace {

core::UniqueFd join(std::uint16_t port, const std::string& ticket, char role) {
  core::UniqueFd fd(platform::sock::open(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(fakes::write_all(fd.get(), "QMR1 " + ticket + " " + role + "\n"));
  return fd;
}

std::string read_n(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const long r = platform::sock::recv(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

template <typename T>
T post(HttpAgent& agent, const std::string& url, const std::string& token, std::string body, int want = 200) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto res = agent.send(req);
  EXPECT_TRUE(res.ok());
  if (!res.ok()) return T{};
  EXPECT_EQ(res->status(), want);
  return core::json::parse<T>(res->read_all()).value_or(T{});
}

TEST(StandIn, RelayOfferPollAndPairing) {
  fakes::StandInRelay relay;
  fakes::DevServer server({0, relay.address(), nullptr});
  auto host = server.add_account("h@x", "pw1234", "H");
  HttpAgent agent;
  HeartbeatBody hb;
  hb.peer_id = "HOST";
  hb.name = "Desk";
  (void)api_dispatch(agent, request::Heartbeat{server.url(), host.session_id, hb});

  auto offer = post<RelayOffer>(agent, server.url() + "/v2/relay/offer", host.session_id,
                                core::json::to_json(RelayOfferRequest{"HOST", "secret"}));
  EXPECT_EQ(offer.relay, relay.address());
  EXPECT_EQ(offer.host_name, "Desk");
  auto poll = post<RelayPollResponse>(agent, server.url() + "/v2/relay/poll", host.session_id, R"({"peer_id":"HOST"})");
  ASSERT_EQ(poll.offers.size(), 1u);
  EXPECT_EQ(poll.offers[0], offer);
  EXPECT_TRUE(post<RelayPollResponse>(agent, server.url() + "/v2/relay/poll", host.session_id, R"({"peer_id":"HOST"})")
                  .offers.empty());

  auto h = join(relay.port(), offer.ticket, 'h');
  auto v = join(relay.port(), offer.ticket, 'v');
  ASSERT_TRUE(fakes::write_all(v.get(), "from viewer"));
  EXPECT_EQ(read_n(h.get(), 11), "from viewer");
  ASSERT_TRUE(fakes::write_all(h.get(), "from host"));
  EXPECT_EQ(read_n(v.get(), 9), "from host");
  // The viewer half-closes; the host's last words still reach it.
  platform::sock::shutdown_sending(v.get());
  EXPECT_EQ(read_n(h.get(), 1), "");  // the viewer's end reaches the host
  ASSERT_TRUE(fakes::write_all(h.get(), "bye"));
  platform::sock::shutdown_sending(h.get());
  EXPECT_EQ(read_n(v.get(), 4), "bye");
  EXPECT_EQ(relay.pairs(), 1);
}

// Threads of this process as the system counts them; -1 where it does not say.
// Joins that never find their partner (another account's offers that no viewer takes) cost the
// relay a descriptor each and no thread; one that hangs up while it waits is let go at once; and
// what a side sends while it waits reaches its partner first.
TEST(StandIn, JoinsThatNeverPairCostNoThread) {
  const std::uint64_t limit = platform::sock::raise_descriptor_limit();
  // Both ends of every join are in this process.
  const std::size_t joins = std::min<std::uint64_t>(2000, limit > 512 ? (limit - 256) / 2 : 0);
  fakes::StandInRelay relay;
  const int threads_before = test_support::thread_count();
  std::vector<core::UniqueFd> waiting;
  for (std::size_t i = 0; i < joins; ++i) waiting.push_back(join(relay.port(), "flood-" + std::to_string(i), 'h'));
  ASSERT_TRUE(test_support::eventually([&] { return relay.unpaired() == joins; }));
  if (threads_before > 0) {
    EXPECT_LT(test_support::thread_count() - threads_before, 10);
  }
  waiting.clear();
  EXPECT_TRUE(test_support::eventually([&] { return relay.unpaired() == 0; }));

  auto v = join(relay.port(), "t-1", 'v');
  ASSERT_TRUE(fakes::write_all(v.get(), "preface"));
  auto h = join(relay.port(), "t-1", 'h');
  EXPECT_EQ(read_n(h.get(), 7), "preface");
  EXPECT_EQ(relay.pairs(), 1);
}

TEST(StandIn, CctvSnapshotsAndScriptedFaults) {
  fakes::DevServer server({0, "", nullptr});
  auto account = server.add_account("a@x", "pw1234", "A");
  HttpAgent agent;
  HeartbeatBody hb;
  hb.peer_id = "NODE";
  (void)api_dispatch(agent, request::Heartbeat{server.url(), account.session_id, hb});
  const std::string cctv = server.url() + "/v2/cctv/NODE";

  HttpRequest fetch;
  fetch.url = cctv + "?hd=1";
  fetch.headers = {{"Authorization", "Bearer " + account.session_id}};
  EXPECT_EQ(agent.send(fetch)->status(), 204);
  auto watched = post<CctvReply>(agent, cctv, account.session_id, "JPEG");
  EXPECT_EQ(watched, (CctvReply{true, 1, true}));
  auto res = agent.send(fetch);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status(), 200);
  EXPECT_TRUE(res->header("X-Captured-Age-Ms").has_value());
  EXPECT_EQ(res->read_all(), "JPEG");
  fetch.url = server.url() + "/v2/cctv/OTHER";
  EXPECT_EQ(agent.send(fetch)->status(), 403);

  server.script("/me", fakes::DevFault{503, R"({"error":"down"})", {}, false, 2});
  // libcurl sends a request once more on a fresh connection when a reused one closes unanswered.
  server.script("/me", fakes::DevFault{0, "", {}, true, 2});
  for (const char* want : {"오류 [503] down. 잠시 뒤 다시 시도하세요.", "오류 [503] down. 잠시 뒤 다시 시도하세요.",
                           "오류 [-800] 서버에 연결할 수 없습니다 (Network Error). 인터넷(네트워크) 연결을 확인하세요."}) {
    auto r = api_dispatch(agent, request::Me{server.url(), account.session_id});
    ASSERT_TRUE(std::holds_alternative<reply::Error>(r));
    EXPECT_EQ(std::get<reply::Error>(r).text, want);
  }
  EXPECT_TRUE(std::holds_alternative<reply::Me>(api_dispatch(agent, request::Me{server.url(), account.session_id})));
}

}  // namespace
}  // namespace api
