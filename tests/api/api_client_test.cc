#include "api/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/devserver/dev_server.h"

namespace api {
namespace {

using fakes::RawHttpServer;
using fakes::RawRequest;
using fakes::RawResponse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

template <typename T>
const T& as(const ApiReply& r) {
  if (auto* e = std::get_if<reply::Error>(&r); e && !std::is_same_v<T, reply::Error>)
    ADD_FAILURE() << "Error: " << e->text;
  static const T fallback{};
  auto* v = std::get_if<T>(&r);
  EXPECT_NE(v, nullptr) << "reply kind " << r.index();
  return v ? *v : fallback;
}

// A capture server whose replies are scripted by path; anything else answers 200 "{}".
class Scripted {
 public:
  Scripted() : server_([this](const RawRequest& r) { return reply(r); }) {}
  void on(const std::string& path, RawResponse res) {
    std::lock_guard lock(mu_);
    script_[path] = std::move(res);
  }
  void on(const std::string& path, int status, std::string body) { on(path, RawResponse::json(status, std::move(body))); }
  std::string url() const { return server_.url(); }
  std::vector<RawRequest> requests() const { return server_.requests(); }

 private:
  RawResponse reply(const RawRequest& r) {
    std::lock_guard lock(mu_);
    auto it = script_.find(r.path());
    return it != script_.end() ? it->second : RawResponse::json(200, "{}");
  }
  std::mutex mu_;
  std::map<std::string, RawResponse> script_;
  RawHttpServer server_;
};

class ApiAgainstDevServer : public ::testing::Test {
 protected:
  void SetUp() override { (void)take_pending_rename(); }
  core::FakeClock clock_;
  fakes::DevServer server_{{0, "127.0.0.1:9", &clock_}};
  HttpAgent agent_;
};

TEST_F(ApiAgainstDevServer, AccountHostsAndFilesRoundTrip) {
  const std::string s = server_.url() + "/";
  auto signup = as<reply::Auth>(api_dispatch(agent_, request::Signup{s, "a@x", "secret1", "Alice"}));
  EXPECT_EQ(signup.auth.user_name, "Alice");
  auto login = as<reply::Auth>(api_dispatch(agent_, request::Login{s, "a@x", "secret1", "PEER1"}));
  const std::string token = login.auth.session_id;
  EXPECT_EQ(login.auth.user_id, signup.auth.user_id);
  auto wrong = as<reply::Error>(api_dispatch(agent_, request::Login{s, "a@x", "nope", std::nullopt}));
  EXPECT_EQ(wrong.text, "오류 [401] wrong e-mail or password. 로그아웃했다가 다시 로그인해 보세요.");

  // A computer appears and is online once it sends heartbeats.
  EXPECT_TRUE(as<reply::Hosts>(api_dispatch(agent_, request::ListHosts{s, token, "PEER1"})).hosts.empty());
  HeartbeatBody hb;
  hb.peer_id = "PEER1";
  hb.name = "Desk";
  hb.engine_up = true;
  hb.drive_shares = {"docs"};
  auto beat = as<reply::Heartbeat>(api_dispatch(agent_, request::Heartbeat{s, token, hb}));
  EXPECT_EQ(beat.server_url, "");
  auto hosts = as<reply::Hosts>(api_dispatch(agent_, request::ListHosts{s, token, "PEER1"})).hosts;
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].name, "Desk");
  EXPECT_TRUE(hosts[0].online);
  EXPECT_TRUE(hosts[0].is_self);
  EXPECT_EQ(hosts[0].engine_up, std::optional<bool>(true));
  EXPECT_EQ(hosts[0].user.name, "Alice");
  clock_.advance(fakes::DevServer::kOnlineWindow);
  EXPECT_FALSE(as<reply::Hosts>(api_dispatch(agent_, request::ListHosts{s, token, ""})).hosts.at(0).online);

  // A rename reaches the computer through its next heartbeat.
  auto renamed = as<reply::NameUpdated>(api_dispatch(agent_, request::RenameHost{s, token, "PEER1", "Den"}));
  EXPECT_EQ(renamed.peer_id, "PEER1");
  EXPECT_EQ(renamed.name, "Den");
  EXPECT_EQ(take_pending_rename(), std::nullopt);
  (void)as<reply::Heartbeat>(api_dispatch(agent_, request::Heartbeat{s, token, hb}));
  EXPECT_EQ(take_pending_rename(), std::optional<std::string>("Den"));
  EXPECT_EQ(take_pending_rename(), std::nullopt);

  auto me = as<reply::Me>(api_dispatch(agent_, request::Me{s, token}));
  EXPECT_EQ(me.me.email, "a@x");
  server_.announce_server_url("http://127.0.0.1:1");
  EXPECT_EQ(as<reply::Me>(api_dispatch(agent_, request::Me{s, token})).me.app_config.server_url, "http://127.0.0.1:1");
  EXPECT_EQ(as<reply::Heartbeat>(api_dispatch(agent_, request::Heartbeat{s, token, hb})).server_url, "http://127.0.0.1:1");

  auto attempt = as<reply::AttemptRecorded>(
      api_dispatch(agent_, request::RecordAttempt{s, token, "A-1", "PEER1", "sec", ""}));
  EXPECT_EQ(attempt.attempt_id, "A-1");
  ASSERT_EQ(server_.attempts().size(), 1u);
  EXPECT_EQ(server_.attempts()[0].secret, "sec");

  EXPECT_EQ(as<reply::HostRemoved>(api_dispatch(agent_, request::RemoveHost{s, token, "PEER1"})).peer_id, "PEER1");
  EXPECT_TRUE(as<reply::Hosts>(api_dispatch(agent_, request::ListHosts{s, token, ""})).hosts.empty());

  EXPECT_FALSE(as<reply::Changelog>(api_dispatch(agent_, request::FetchChangelog{s})).changelog);
  server_.set_changelog(R"({"ver":3,"blurb":"new"})");
  EXPECT_EQ(as<reply::Changelog>(api_dispatch(agent_, request::FetchChangelog{s})).changelog->ver, 3);
  EXPECT_TRUE(std::holds_alternative<reply::DowntimeNotFound>(
      as<reply::Downtime>(api_dispatch(agent_, request::FetchDowntime{s})).notice));
  server_.set_downtime(R"({"display":true,"title":"t"})");
  auto notice = as<reply::Downtime>(api_dispatch(agent_, request::FetchDowntime{s})).notice;
  ASSERT_TRUE(std::holds_alternative<Downtime>(notice));
  EXPECT_EQ(std::get<Downtime>(notice).title, std::optional<std::string>("t"));

  server_.add_team("team one", "KEY", "a@x");
  auto machine = as<reply::MachineRegistered>(
      api_dispatch(agent_, request::RegisterMachine{s, "team one", "KEY", "Desk"}));
  EXPECT_FALSE(machine.id.empty());
  EXPECT_EQ(as<reply::Error>(api_dispatch(agent_, request::RegisterMachine{s, "team one", "bad", "Desk"})).text,
            "오류 [403] wrong machine key. 로그아웃했다가 다시 로그인해 보세요.");

  (void)as<reply::LoggedOut>(api_dispatch(agent_, request::Logout{s, token}));
  auto expired = as<reply::Error>(api_dispatch(agent_, request::Me{s, token}));
  EXPECT_TRUE(expired.session_expired);
  EXPECT_EQ(expired.text, "오류 [401] unauthorized. 로그아웃했다가 다시 로그인해 보세요.");
}

TEST(ApiWire, EachRequestOnTheWire) {
  Scripted server;
  server.on("/teams/a%20b%2F..%3Fc/machines", 201, R"({"data":{"id":"M1"}})");
  server.on("/teams/%2E%2E/machines", 201, R"({"data":{"id":"M2"}})");
  const std::string auth = R"({"session_id":"T","user_id":1,"user_name":"n"})";
  server.on("/v2/auth", 200, auth);
  server.on("/v2/signup", 200, auth);
  server.on("/v2/hosts", 200, R"({"data":[]})");
  server.on("/me", 200, R"({"id":1,"name":"n","email":"e"})");
  const std::string s = "  " + server.url() + "///  ";
  HttpAgent agent;
  HeartbeatBody hb;
  hb.peer_id = "P";
  const std::vector<std::string> ident = {"Host", "User-Agent", "Accept", "X-Quillmere-OS", "X-Quillmere-Platform",
                                          "X-Quillmere-App-Version"};
  auto with = [&](std::vector<std::string> extra) {
    auto names = ident;
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
  };
  const std::vector<std::string> json = {"Content-Type", "Content-Length"};
  struct Case {
    ApiRequest request;
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;
  } cases[] = {
      {request::Login{s, "e", "p", std::nullopt}, "POST /v2/auth", with(json),
       R"({"email":"e","password":"p","session_scopes":["ws.host","ws.client","api.writer"]})"},
      {request::Signup{s, "e", "p", "n"}, "POST /v2/signup", with(json), R"({"email":"e","password":"p","name":"n"})"},
      {request::ListHosts{s, "", ""}, "GET /v2/hosts?mode=desktop", with({"X-Quillmere-Peer-Id"}), ""},
      {request::ListHosts{s, "T", "P"}, "GET /v2/hosts?mode=desktop", with({"Authorization", "X-Quillmere-Peer-Id"}), ""},
      {request::Me{s, "T"}, "GET /me", with({"Authorization"}), ""},
      {request::Heartbeat{s, "T", hb}, "POST /v2/hosts/heartbeat", with({"Authorization", "Content-Type", "Content-Length"}),
       core::json::to_json(hb)},
      {request::RemoveHost{s, "T", "P"}, "POST /v2/hosts/remove", with({"Authorization", "Content-Type", "Content-Length"}),
       R"({"peer_id":"P"})"},
      {request::RenameHost{s, "T", "P", "N"}, "POST /v2/hosts/rename",
       with({"Authorization", "Content-Type", "Content-Length"}), R"({"peer_id":"P","name":"N"})"},
      {request::Logout{s, "T"}, "DELETE /auth/sessions", with({"Authorization"}), ""},
      {request::RecordAttempt{s, "T", "A", "P", "S", ""}, "POST /v2/attempts",
       with({"Authorization", "Content-Type", "Content-Length"}),
       R"({"attempt_id":"A","peer_id":"P","secret":"S","access_link_id":""})"},
      {request::RegisterMachine{s, "a b/..?c", "K", "N"}, "POST /teams/a%20b%2F..%3Fc/machines",
       with({"X-Machine-Key", "Content-Type", "Content-Length"}), R"({"name":"N","team_guest_access":false})"},
      {request::RegisterMachine{s, "..", "K", "N"}, "POST /teams/%2E%2E/machines",
       with({"X-Machine-Key", "Content-Type", "Content-Length"}), R"({"name":"N","team_guest_access":false})"},
      {request::FetchChangelog{s}, "GET /data/changelog/content.json", ident, ""},
      {request::FetchDowntime{s}, "GET /data/notifications/downtime_2.json", ident, ""},
  };
  for (auto& c : cases) {
    ApiReply answer = api_dispatch(agent, c.request);
    if (auto* e = std::get_if<reply::Error>(&answer)) ADD_FAILURE() << c.request_line << ": " << e->text;
  }
  auto got = server.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.request_line);
    EXPECT_EQ(got[i].method + " " + got[i].target, c.request_line);
    EXPECT_THAT(got[i].header_names(), ElementsAreArray(c.headers));
    EXPECT_EQ(got[i].body, c.body);
    EXPECT_EQ(got[i].header("X-Quillmere-OS"), "windows");
    EXPECT_EQ(got[i].header("X-Quillmere-Platform"), "windows");
    EXPECT_EQ(got[i].header("X-Quillmere-App-Version"), "0.3.10");
    if (got[i].header("Authorization")) {
      EXPECT_EQ(got[i].header("Authorization"), "Bearer T");
    }
    if (!c.body.empty()) {
      EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(got[2].header("X-Quillmere-Peer-Id"), "");
  EXPECT_EQ(got[10].header("X-Machine-Key"), "K");
}

TEST(ApiErrors, StatusesAndBodies) {
  Scripted server;
  const std::string s = server.url();
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool expired;
  } cases[] = {
      {401, R"({"error":"unauthorized"})", "오류 [401] unauthorized. 로그아웃했다가 다시 로그인해 보세요.", true},
      {401, "", "오류 [401] 서버 오류 401. 로그아웃했다가 다시 로그인해 보세요.", true},
      {403, R"({"error":"e","message":"no"})", "오류 [403] no. 로그아웃했다가 다시 로그인해 보세요.", true},
      {412, R"({"error":"reauth"})", "오류 [412] reauth. 다시 인증해야 합니다.", false},
      {429, R"({"error":"e","message":"slow down"})",
       "오류 [429] 요청이 너무 많습니다 (서버가 잠시 쉬라고 했습니다). 잠시 뒤 다시 시도하세요.", false},
      {404, R"({"error":"nf"})", "오류 [404] nf. 잠시 뒤 다시 시도하세요.", false},
      {500, R"({"message":"m"})", "오류 [500] 서버 오류 500. 잠시 뒤 다시 시도하세요.", false},
      {503, R"(["gone","later"])", "오류 [503] later. 잠시 뒤 다시 시도하세요.", false},
  };
  HttpAgent agent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.on("/me", c.status, c.body);
    auto err = as<reply::Error>(api_dispatch(agent, request::Me{s, "T"}));
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(err.session_expired, c.expired);
  }

  server.on("/me", 200, R"({"id":1,"name":"n"})");
  auto unreadable = as<reply::Error>(api_dispatch(agent, request::Me{s, "T"}));
  EXPECT_THAT(unreadable.text, StartsWith("Failed to read JSON: missing field `email` at line 1 column "));
  EXPECT_FALSE(unreadable.session_expired);

  auto bad_url = as<reply::Error>(api_dispatch(agent, request::Me{"   ", "T"}));
  EXPECT_EQ(bad_url.text, "오류 [-800] 서버에 연결할 수 없습니다 (Bad URL). 인터넷(네트워크) 연결을 확인하세요.");
  auto refused = as<reply::Error>(api_dispatch(agent, request::ListHosts{fakes::closed_loopback_url(), "T", ""}));
  EXPECT_EQ(refused.text,
            "오류 [-800] 서버에 연결할 수 없습니다 (Connection Failed). 인터넷(네트워크) 연결을 확인하세요.");
}

TEST(ApiErrors, KindsWithTheirOwnRules) {
  (void)take_pending_rename();
  Scripted server;
  const std::string s = server.url();
  HttpAgent agent;

  // The host list keeps the first 256 computers.
  std::string list = R"({"data":[)";
  for (int i = 0; i < 300; ++i) list += std::string(i ? "," : "") + R"({"peer_id":"p)" + std::to_string(i) + R"(","name":"n"})";
  server.on("/v2/hosts", 200, list + "]}");
  auto hosts = as<reply::Hosts>(api_dispatch(agent, request::ListHosts{s, "T", ""})).hosts;
  ASSERT_EQ(hosts.size(), 256u);
  EXPECT_EQ(hosts.back().peer_id, "p255");

  // Heartbeat: an unreadable reply counts as defaults; only a different name is kept, the latest.
  server.on("/v2/hosts/heartbeat", 200, "not json");
  HeartbeatBody hb;
  hb.name = "Desk";
  auto beat = as<reply::Heartbeat>(api_dispatch(agent, request::Heartbeat{s, "T", hb}));
  EXPECT_EQ(beat.server_url, "");
  EXPECT_FALSE(beat.update_now);
  server.on("/v2/hosts/heartbeat", 200, R"({"host_name":"Desk","update_now":true})");
  EXPECT_TRUE(as<reply::Heartbeat>(api_dispatch(agent, request::Heartbeat{s, "T", hb})).update_now);
  EXPECT_EQ(take_pending_rename(), std::nullopt);
  server.on("/v2/hosts/heartbeat", 200, R"({"host_name":"One"})");
  (void)api_dispatch(agent, request::Heartbeat{s, "T", hb});
  server.on("/v2/hosts/heartbeat", 200, R"({"host_name":"Two"})");
  (void)api_dispatch(agent, request::Heartbeat{s, "T", hb});
  EXPECT_EQ(take_pending_rename(), std::optional<std::string>("Two"));

  // RenameHost takes the reply's top-level "name" string, else nothing.
  for (auto [body, name] : std::vector<std::pair<std::string, std::string>>{
           {R"({"x":{"name":"inner"},"name":"outer"})", "outer"}, {R"({"name":5})", ""}, {"oops", ""}, {R"(["name"])", ""},
           // Not one whole JSON value: a name read before the fault does not count.
           {R"({"name":"early"} trailing)", ""}, {R"({"name":"early","x":)", ""}, {R"({"name":"early"}{})", ""}}) {
    server.on("/v2/hosts/rename", 200, body);
    EXPECT_EQ(as<reply::NameUpdated>(api_dispatch(agent, request::RenameHost{s, "T", "P", "N"})).name, name) << body;
  }

  // RegisterMachine: only 201 with an id of 1 to 64 bytes.
  struct Machine {
    int status;
    std::string body, result;
  } machines[] = {
      {200, R"({"data":{"id":"M"}})", "오류 [200] 예상하지 못한 응답. 잠시 뒤 다시 시도하세요."},
      {201, R"({"data":{"id":")" + std::string(65, 'm') + R"("}})", "등록 응답에 data.id가 없습니다"},
      {201, R"({"data":{"id":""}})", "등록 응답에 data.id가 없습니다"},
      {201, "{}", "등록 응답에 data.id가 없습니다"},
      {201, R"({"data":{"id":")" + std::string(64, 'm') + R"("}})", std::string(64, 'm')},
  };
  for (const auto& m : machines) {
    server.on("/teams/t/machines", m.status, m.body);
    ApiReply r = api_dispatch(agent, request::RegisterMachine{s, "t", "K", "N"});
    if (auto* ok = std::get_if<reply::MachineRegistered>(&r)) EXPECT_EQ(ok->id, m.result);
    else EXPECT_EQ(std::get<reply::Error>(r).text, m.result);
  }

  // Changelog and notice never answer Error.
  server.on("/data/changelog/content.json", 500, "{}");
  EXPECT_FALSE(as<reply::Changelog>(api_dispatch(agent, request::FetchChangelog{s})).changelog);
  struct Notice {
    int status;
    std::string body;
    std::size_t kind;  // index in the notice variant
  } notices[] = {{404, "", 0}, {403, "", 0}, {500, "{}", 2}, {200, "[1]", 2}, {200, "{}", 1}};
  for (const auto& n : notices) {
    server.on("/data/notifications/downtime_2.json", n.status, n.body);
    EXPECT_EQ(as<reply::Downtime>(api_dispatch(agent, request::FetchDowntime{s})).notice.index(), n.kind) << n.status;
  }

  // Logout answers LoggedOut whatever happens.
  (void)as<reply::LoggedOut>(api_dispatch(agent, request::Logout{fakes::closed_loopback_url(), "T"}));
  server.on("/auth/sessions", 500, "");
  (void)as<reply::LoggedOut>(api_dispatch(agent, request::Logout{s, "T"}));
}

// A token, peer id or machine key with a line break would end its header and add others of the
// sender's choice: such a request is refused before anything is sent.
TEST(ApiWire, LineBreaksInHeaderValuesAreRefused) {
  Scripted server;
  const std::string s = server.url();
  HttpAgent agent;
  const std::string injected = "x\r\nX-Injected: yes";
  const ApiRequest requests[] = {
      request::Me{s, injected},
      request::ListHosts{s, "T", injected},
      request::ListHosts{s, "T", "p\nq"},
      request::RegisterMachine{s, "team", injected, "N"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.index());
    EXPECT_EQ(as<reply::Error>(api_dispatch(agent, request)).text, "잘못된 머리글 값");
  }
  EXPECT_TRUE(server.requests().empty());
  HttpRequest nul{"GET", s + "/me", {{"Authorization", std::string("Bearer a\0b", 10)}}, {}, {}};
  EXPECT_EQ(agent.send(nul).error().message, "잘못된 머리글 값");
}

TEST(ApiCall, ErrorsCarryTheRequestClass) {
  const std::string dead = fakes::closed_loopback_url();
  struct Case {
    ApiRequest request;
    RequestClass cls;
  } cases[] = {
      {request::Login{dead, "e", "p", std::nullopt}, RequestClass::UserAction},
      {request::ListHosts{dead, "T", ""}, RequestClass::HostList},
      {request::Me{dead, "T"}, RequestClass::Background},
      {request::Heartbeat{dead, "T", {}}, RequestClass::Background},
  };
  for (auto& c : cases) {
    EXPECT_EQ(request_class(c.request), c.cls);
    ApiReply r = api_call(c.request);
    ASSERT_TRUE(std::holds_alternative<reply::Error>(r));
    EXPECT_EQ(std::get<reply::Error>(r).request_class, c.cls);
  }
  EXPECT_EQ(request_class(request::FetchDowntime{}), RequestClass::Background);
  EXPECT_EQ(request_class(request::RegisterMachine{}), RequestClass::UserAction);
}

}  // namespace
}  // namespace api
