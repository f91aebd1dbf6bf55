#include "api/wire_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace api {
namespace {

using core::json::parse;
using core::json::to_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ReadCase {
  const char* body;
  const char* error;  // nullptr: reads; else the expected start of the message
};

template <typename T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse<T>(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message, StartsWith(c.error));
      EXPECT_THAT(r.error().message, HasSubstr(" at line "));
    }
  }
}

TEST(WireTypes, AuthResponseReadingRules) {
  expect_reads<AuthResponse>({
      {R"({"session_id":"s","user_id":7,"user_name":"n","x":[{"a":[1,{}]},[]]})", nullptr},
      {R"({"session_id":"s","user_id":7.0,"user_name":"n"})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"session_id":"s","user_id":-1,"user_name":"n"})", "invalid value: integer `-1`, expected u32"},
      {R"({"session_id":"s","user_id":4294967296,"user_name":"n"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"session_id":"s","user_id":"7","user_name":"n"})", "invalid type: string \"7\", expected u32"},
      {R"({"session_id":"s","user_id":7})", "missing field `user_name`"},
      {R"({"Session_id":"s","user_id":7,"user_name":"n"})", "missing field `session_id`"},
      {R"({"session_id":"s","user_id":7,"user_name":"n","user_id":7})", "duplicate field `user_id`"},
      {R"({"session_id":"s","user_id":7,"user_name":"n","z":1,"z":2})", nullptr},
      {R"(["s",7,"n"])", nullptr},
      {R"(["s",7])", "invalid length 2, expected struct AuthResponse with 3 elements"},
      {R"(["s",7,"n",1])", "invalid length 4"},
      {"{\"session_id\":\"s\",\"user_id\":7,\"user_name\":\"n\"}\n", nullptr},
      {R"({"session_id":"s","user_id":7,"user_name":"n"} {})", "trailing characters"},
      {"null", "invalid type: null, expected struct AuthResponse"},
      {"", "EOF while parsing"},
  });
}

TEST(WireTypes, HostDefaultsAndNones) {
  auto h = parse<Host>(R"({"peer_id":"p","name":"n"})");
  ASSERT_TRUE(h.ok()) << h.error().message;
  Host expected;
  expected.peer_id = "p";
  expected.name = "n";
  EXPECT_EQ(*h, expected);
  EXPECT_FALSE(h->engine_up.has_value());
  EXPECT_FALSE(h->drive_shares.has_value());

  auto with_null = parse<Host>(R"({"peer_id":"p","name":"n","engine_up":null,"drive_shares":[]})");
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->engine_up.has_value());
  ASSERT_TRUE(with_null->drive_shares.has_value());
  EXPECT_TRUE(with_null->drive_shares->empty());

  auto big = parse<Host>(R"({"peer_id":"p","name":"n","last_seen_secs":18446744073709551615,"self":true,"public":true})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->last_seen_secs, 18446744073709551615ull);
  EXPECT_TRUE(big->is_self);
  EXPECT_TRUE(big->is_public);
}

TEST(WireTypes, HostListIsAllOrNothing) {
  expect_reads<HostsResponse>({
      {R"({"data":[{"peer_id":"a","name":"a"},{"peer_id":"b","name":"b","user":null}]})",
       "invalid type: null, expected struct HostUser"},
      {R"({"data":[{"peer_id":"a","name":"a"},{"peer_id":"b","name":"b","desc":null}]})", "invalid type: null"},
      {R"([])", "invalid length 0, expected struct HostsResponse with 1 element"},
      {R"({"data":null})", "invalid type: null"},
  });
  std::string body = R"({"data":[)";
  for (int i = 0; i < 300; ++i) body += std::string(i ? "," : "") + R"({"peer_id":"p)" + std::to_string(i) + R"(","name":"n"})";
  body += "]}";
  auto hosts = parse<HostsResponse>(body);
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->data.size(), 300u);
  EXPECT_EQ(hosts->data[299].peer_id, "p299");
}

TEST(WireTypes, DowntimeChangelogHeartbeatAndOthers) {
  auto empty = parse<Downtime>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->display);
  EXPECT_TRUE(empty->downtime.empty() && empty->exempt.empty());
  EXPECT_FALSE(empty->title || empty->message || empty->type || empty->link_title || empty->link_url);
  auto titled = parse<Downtime>(R"({"title":""})");
  ASSERT_TRUE(titled.ok());
  EXPECT_EQ(titled->title, std::optional<std::string>(""));
  auto positional = parse<Downtime>("[true]");
  ASSERT_TRUE(positional.ok());
  EXPECT_TRUE(positional->display);

  expect_reads<Downtime>({{R"({"downtime":null})", "invalid type: null"}});
  expect_reads<Changelog>({{R"({"ver":-5})", nullptr}, {R"({"ver":2147483648})", "invalid value: integer `2147483648`, expected i32"}});
  expect_reads<HeartbeatReply>({{"{}", nullptr}, {"", "EOF while parsing"}});
  expect_reads<RelayPollResponse>({
      {R"({"offers":[{"attempt_id":"a","relay":"r","ticket":"t"}]})", nullptr},
      {R"({"offers":[{"attempt_id":"a","relay":"r"}]})", "missing field `ticket`"},
  });
  expect_reads<MachineResponse>({{R"({"data":{"id":"m"}})", nullptr}, {R"({"data":[]})", "invalid length 0, expected struct MachineData with 1 element"}});
  expect_reads<MeResponse>({{R"({"id":1,"name":"n","email":"e","app_config":{"server_url":"http://x"}})", nullptr}});
  expect_reads<CctvReply>({{R"([true,3])", nullptr}, {R"({"watched":null})", "invalid type: null"}});

  auto app = read_app_data(R"({"so_name":"q.exe","hash":"ab"})");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->version, "");
  EXPECT_FALSE(read_app_data(R"({"so_name":"q.exe"})").ok());
}

TEST(WireTypes, RequestBodiesAreCompactAndLeaveOutWhatIsEmpty) {
  AuthRequest auth;
  auth.email = "e";
  auth.password = "p";
  EXPECT_EQ(to_json(auth), R"({"email":"e","password":"p","session_scopes":["ws.host","ws.client","api.writer"]})");
  auth.host_peer_id = "";
  EXPECT_EQ(to_json(auth),
            R"({"email":"e","password":"p","session_scopes":["ws.host","ws.client","api.writer"],"host_peer_id":""})");

  HeartbeatBody hb;
  hb.peer_id = "p";
  hb.max_players = 4;
  hb.is_public = true;
  const std::string base =
      R"({"peer_id":"p","name":"","desc":"","remote_id":"","players":0,"max_players":4,"public":true,"app_v":"",)"
      R"("os_v":"","platform":"","device_id":"","mode":"","share_secret":"","lan_ip":"","owner_key":"")";
  EXPECT_EQ(to_json(hb), base + "}");
  hb.engine_up = true;
  EXPECT_EQ(to_json(hb), base + R"(,"engine_up":true})");
  hb.engine_up = std::nullopt;
  hb.diag = "d";
  hb.drive_shares = {"s1", "s2"};
  EXPECT_EQ(to_json(hb), base + R"(,"diag":"d","drive_shares":["s1","s2"]})");

  EXPECT_EQ(to_json(SignupRequest{"e", "p", "n"}), R"({"email":"e","password":"p","name":"n"})");
  EXPECT_EQ(to_json(RelayOfferRequest{"h", "s"}), R"({"peer_id":"h","secret":"s"})");
  EXPECT_EQ(to_json(AttemptRequest{"a", "h", "", "L"}), R"({"attempt_id":"a","peer_id":"h","secret":"","access_link_id":"L"})");
  EXPECT_EQ(to_json(RemoveHostRequest{"h"}), R"({"peer_id":"h"})");
  EXPECT_EQ(to_json(RenameHostRequest{"h", "n"}), R"({"peer_id":"h","name":"n"})");
  EXPECT_EQ(to_json(MachineRequest{"pc", false}), R"({"name":"pc","team_guest_access":false})");
  EXPECT_EQ(to_json(RemoveHostRequest{"q\"\t\x01\xED\x95\x9C/"}), "{\"peer_id\":\"q\\\"\\t\\u0001\xED\x95\x9C/\"}");
}

}  // namespace
}  // namespace api
