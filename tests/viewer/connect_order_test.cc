#include "viewer/connect_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/api_client.h"
#include "core/json_record.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "support/dead_port.h"
#include "support/temp_env.h"

namespace viewer {
namespace {

using ::testing::HasSubstr;

std::string read_log(const test_support::TempDir& dir) {
  std::ifstream in(dir.path() / "Quillmere" / "quillmere.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in server and relay with one account whose computer "host-peer" is registered.
struct ServerFixture {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", dir.path().string()};
  fakes::StandInRelay relay;
  fakes::DevServer server{{0, relay.address(), nullptr}};
  std::string token = server.add_account("dev@example.com", "pw", "Dev").session_id;
  api::Host host;

  ServerFixture() {
    api::request::Heartbeat heartbeat{server.url(), token, {}};
    heartbeat.body.peer_id = "host-peer";
    heartbeat.body.name = "사무실";
    EXPECT_TRUE(std::holds_alternative<api::reply::Heartbeat>(api::api_call(heartbeat)));
    host.peer_id = "host-peer";
    host.name = "사무실";
    host.lan_ip = "192.168.0.20";
  }
};

std::string no_relay_text(const std::string& address) {
  return "'사무실' 에 직접 연결(" + address +
         ":21190)이 안 되었고, 서버가 예전 버전이라 중계도 지원하지 않습니다. 서버를 새 버전으로 다시 "
         "올리고(docker compose up -d --build), '사무실' 의 Quillmere도 새 버전인지 확인하세요.";
}

// Every relay mode on the host's /24 network and off it, against each answer of the relay offer.
// The direct road never answers here, so each case shows which roads were tried: direct first
// (mode 0 always, even modes on the same network), the offer, and after a 404 one direct try
// when the first was skipped, with its log line.
TEST(ConnectOrderTest, RelayModesNetworksAndOfferAnswers) {
  ServerFixture f;
  const std::uint16_t dead = test_support::dead_port();
  for (std::uint32_t mode = 0; mode <= 4; ++mode) {
    for (const bool same_network : {true, false}) {
      for (const int offer : {200, 403, 404}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + (same_network ? " same /24 " : " other /24 ") +
                     std::to_string(offer));
        ConnectSettings settings;
        settings.direct_port = dead;
        settings.local_address = [same_network] { return same_network ? "192.168.0.7" : "192.168.1.7"; };
        int direct_tries = 0;
        settings.resolve = [&](const std::string& name, std::uint16_t) -> core::Result<std::vector<std::string>> {
          EXPECT_EQ(name, "192.168.0.20");
          ++direct_tries;
          return std::vector<std::string>{"127.0.0.1"};
        };
        if (offer != 200) f.server.script("/v2/relay/offer", fakes::DevFault{offer, R"({"error":"e"})"});
        const std::size_t log_before = read_log(f.dir).size();

        ConnectResult result = connect_direct_or_relay(f.server.url(), f.token, f.host, "secret", mode, settings);

        const bool direct_first = mode == 0 || (mode % 2 == 0 && same_network);
        const bool fallback = offer == 404 && !direct_first;
        EXPECT_EQ(direct_tries, int{direct_first} + int{fallback});
        EXPECT_EQ(read_log(f.dir).substr(log_before), fallback ? std::string(kRelayFallbackLog) + "\n" : "");
        if (offer == 200) {
          auto* connected = std::get_if<Connected>(&result);
          ASSERT_TRUE(connected);
          EXPECT_TRUE(connected->socket);
          EXPECT_FALSE(connected->direct);
        } else {
          auto* failure = std::get_if<ConnectFailure>(&result);
          ASSERT_TRUE(failure);
          EXPECT_EQ(failure->text, offer == 403 ? kRelayRefusedText : no_relay_text("192.168.0.20"));
          EXPECT_EQ(failure->access_refused, offer == 403);
        }
      }
    }
  }
}

TEST(ConnectOrderTest, DirectRoadComesFirstAndAsksNoOffer) {
  ServerFixture f;
  auto listener = engine::TcpListener::bind("127.0.0.1", 0).value();
  f.host.lan_ip = "127.0.0.1";
  ConnectSettings settings;
  settings.direct_port = listener.port();
  ConnectResult result = connect_direct_or_relay(f.server.url(), f.token, f.host, "secret", 0, settings);
  auto* connected = std::get_if<Connected>(&result);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(connected->direct);
  EXPECT_TRUE(listener.accept_within(std::chrono::seconds(10)).ok());
  for (const auto& request : f.server.requests()) EXPECT_NE(request.path(), "/v2/relay/offer");
}

// The request itself, and the texts of every way it can fail.
TEST(ConnectOrderTest, OfferRequestAndItsFailures) {
  ServerFixture f;
  f.host.lan_ip = "";
  int direct_tries = 0;
  ConnectSettings settings;
  settings.resolve = [&](const std::string&, std::uint16_t) -> core::Result<std::vector<std::string>> {
    ++direct_tries;
    return core::not_found("none");
  };
  auto offer_body = [&](const std::string& relay, const std::string& ticket) {
    return core::json::to_json(api::RelayOffer{"a1", relay, ticket, "", ""});
  };
  const std::string dead_server = "http://127.0.0.1:" + std::to_string(test_support::dead_port());
  struct Case {
    const char* name;
    std::optional<fakes::DevFault> fault;
    std::string server;
    std::string want;  // empty: the JSON reader's own text
  };
  const Case cases[] = {
      {"no lan_ip, 404: no direct try at all", fakes::DevFault{404, "{}"}, "", no_relay_text("주소 없음")},
      {"other status", fakes::DevFault{500, "{}"}, "", "중계 요청 실패: status code 500"},
      {"a body that is no offer", fakes::DevFault{200, "not json"}, "", ""},
      {"a ticket with white space", fakes::DevFault{200, offer_body(f.relay.address(), "a b")}, "",
       kRelayUnreachableText},
      {"a relay address without a port", fakes::DevFault{200, offer_body("127.0.0.1", "t1")}, "",
       kRelayUnreachableText},
      {"no server", std::nullopt, dead_server, "중계 요청 실패: Connection Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) f.server.script("/v2/relay/offer", *c.fault);
    const std::string server = c.server.empty() ? f.server.url() : c.server;
    ConnectResult result = connect_direct_or_relay(server, f.token, f.host, "secret", 0, settings);
    auto* failure = std::get_if<ConnectFailure>(&result);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->access_refused);
    if (c.want.empty()) {
      EXPECT_EQ(failure->text, core::json::parse<api::RelayOffer>("not json").error().message);
    } else {
      EXPECT_EQ(failure->text, c.want);
    }
  }
  EXPECT_EQ(direct_tries, 0);

  // Every trailing "/" goes; the token is a bearer token; the body names the node and the secret.
  const std::size_t before = f.server.requests().size();
  ConnectResult joined = connect_direct_or_relay(f.server.url() + "//", f.token, f.host, "s3", 1, settings);
  EXPECT_TRUE(std::holds_alternative<Connected>(joined));
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().target, "/v2/relay/offer");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + f.token);
  EXPECT_EQ(requests.back().body, R"({"peer_id":"host-peer","secret":"s3"})");
}

// Every address of the host's lan_ip is tried in the resolver's order.
TEST(ConnectOrderTest, DirectTriesEachResolvedAddressInOrder) {
  auto v4 = engine::TcpListener::bind("127.0.0.1", 0).value();
  auto v6 = engine::TcpListener::bind("::1", v4.port());
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message;
  api::Host host;
  host.lan_ip = "dual-stack-name";
  ConnectSettings settings;
  settings.direct_port = v4.port();
  settings.resolve = [](const std::string& name, std::uint16_t) -> core::Result<std::vector<std::string>> {
    EXPECT_EQ(name, "dual-stack-name");
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  ASSERT_TRUE(connect_direct(host, settings));
  EXPECT_TRUE(v6->accept_within(std::chrono::seconds(10)).ok());  // the first address answered

  // ::1 refuses on this port (nothing listens there): the next address is tried.
  auto only_v4 = engine::TcpListener::bind("127.0.0.1", 0).value();
  settings.direct_port = only_v4.port();
  ASSERT_TRUE(connect_direct(host, settings));
  EXPECT_TRUE(only_v4.accept_within(std::chrono::seconds(10)).ok());
}

TEST(ConnectOrderTest, DirectFirstRule) {
  EXPECT_TRUE(direct_first(0, "", ""));
  EXPECT_FALSE(direct_first(2, "", ""));
  EXPECT_FALSE(direct_first(2, "host", "192.168.0.7"));
  EXPECT_TRUE(direct_first(6, "10.1.2.3", "10.1.2.99"));
  EXPECT_FALSE(direct_first(5, "10.1.2.3", "10.1.2.99"));
}

}  // namespace
}  // namespace viewer
