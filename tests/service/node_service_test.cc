#include <gtest/gtest.h>

#include <thread>

#include "api/heartbeat.h"
#include "platform/file_util.h"
#include "service/node_service.h"
#include "service_env.h"
#include "settings/config_store.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

struct LoopRig {
  core::FakeClock clock;
  settings::Config config;
  std::vector<settings::Config> saved;
  std::optional<std::string> pending_url, pending_name;
  std::vector<api::ApiRequest> requests;
  std::vector<api::ApiReply> heartbeat_replies;  // taken in order; the last one repeats
  api::ApiReply me_reply = api::reply::Me{};
  std::vector<std::string> moved;  // "current>announced"
  Lines status, log;
  int clean_marks = 0;
  std::vector<int> ended;
  service::UpdateAttempt update;
  int relaunches = 0;
  bool relaunch_result = true;
  service::NodeLoopState state;

  LoopRig() {
    config.server_url = "http://server";
    config.session_id = "token";
    config.host_enabled = true;
    config.peer_id = "n1";
    config.owner_key = std::string(32, 'k');
    heartbeat_replies = {api::reply::Heartbeat{}};
  }

  service::NodeLoopDeps deps() {
    service::NodeLoopDeps d;
    d.clock = &clock;
    d.load_config = [this] { return config; };
    d.update_config = [this](const std::function<core::Status(settings::Config&)>& change) {
      settings::Config c = config;
      core::Status done = change(c);
      if (done) {
        config = c;
        saved.push_back(c);
      }
      return done;
    };
    d.take_pending_server_url = [this] { return std::exchange(pending_url, std::nullopt); };
    d.take_pending_rename = [this] { return std::exchange(pending_name, std::nullopt); };
    d.call = [this](api::ApiRequest request) -> api::ApiReply {
      requests.push_back(request);
      if (std::holds_alternative<api::request::Me>(request)) return me_reply;
      api::ApiReply reply = heartbeat_replies.front();
      if (heartbeat_replies.size() > 1) heartbeat_replies.erase(heartbeat_replies.begin());
      return reply;
    };
    d.on_server_moved = [this](std::string_view current, std::string_view announced, std::string_view,
                               std::uint32_t) { moved.push_back(std::string(current) + ">" + std::string(announced)); };
    d.write_status = [this](std::string_view text) { status.emplace_back(text); };
    d.helper_alive = [] { return true; };
    d.helper_line = [] { return std::string("콘솔 세션 1 · 사용자 'alice' · 화면 도우미 실행 중"); };
    d.refresh_delay_ms = [] { return std::uint64_t{1'800'000}; };
    d.backoff_ms = [](std::uint32_t failures) { return std::uint64_t{30'000} << (failures - 1); };
    d.log = [this](const std::string& line) { log.push_back(line); };
    d.end_process = [this](int code) { ended.push_back(code); };
    d.update.check_and_update = [this](const settings::Config&) { return update; };
    d.update.relaunch = [this](std::vector<std::string> args) {
      EXPECT_EQ(args, std::vector<std::string>{"--host-service"});
      ++relaunches;
      return relaunch_result;
    };
    d.update.mark_clean_exit = [this] { ++clean_marks; };
    return d;
  }
  std::chrono::milliseconds pass() {
    auto sleep = service::node_loop_pass(state, deps());
    clock.advance(sleep);
    return sleep;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(std::holds_alternative<api::request::Me>(r) ? "me" : "heartbeat");
    return out;
  }
};

api::reply::Error failure(const char* text, bool expired) { return {text, expired, api::RequestClass::Background}; }

TEST(NodeLoop, SignedOutAndHostingOffSendNothing) {
  LoopRig rig;
  rig.config.session_id.clear();
  EXPECT_EQ(rig.pass(), 30s);
  rig.config.session_id = "token";
  rig.config.host_enabled = false;
  EXPECT_EQ(rig.pass(), 30s);
  EXPECT_TRUE(rig.requests.empty());
  EXPECT_EQ(rig.status, (Lines{"로그인 정보 없음 (컴퓨터 단위 설정에 세션이 없음)", "호스팅 꺼짐"}));
}

TEST(NodeLoop, RefreshesBeforeTheFirstHeartbeatAndThenAfterTheDelay) {
  LoopRig rig;
  rig.me_reply = api::reply::Me{api::MeResponse{7, "", "", false, api::AppConfig{"", "", "", "http://moved"}}};
  EXPECT_EQ(rig.pass(), 30s);
  EXPECT_EQ(rig.kinds(), (Lines{"me", "heartbeat"}));
  EXPECT_EQ(rig.moved, (Lines{"http://server>http://moved", "http://server>"}));

  const auto& body = std::get<api::request::Heartbeat>(rig.requests[1]).body;
  api::HeartbeatBody expected = api::heartbeat_record(rig.config);
  expected.engine_up = true;
  expected.screen = "콘솔 세션 1 · 사용자 'alice' · 화면 도우미 실행 중";
  EXPECT_EQ(body, expected);
  EXPECT_EQ(rig.status, Lines{"서버 연결 정상"});

  for (int i = 0; i < 59; ++i) rig.pass();  // 30 minutes less one pass
  Lines kinds = rig.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "me"), 1);
  rig.pass();
  kinds = rig.kinds();
  EXPECT_EQ(kinds.end()[-2], "me");
}

TEST(NodeLoop, MoveAndRenameAreSavedOnTheNextPass) {
  LoopRig rig;
  rig.pending_url = "http://new";
  rig.pending_name = "부엌";
  rig.config.host_name = "old";
  rig.pass();
  ASSERT_EQ(rig.saved.size(), 2u);
  EXPECT_EQ(rig.saved[0].server_url, "http://new");
  EXPECT_EQ(rig.saved[1].host_name, "부엌");
  EXPECT_EQ(rig.saved[1].server_url, "http://new");
  EXPECT_EQ(rig.log, (Lines{"[server] 서버 주소 변경: http://server → http://new", "[server] 컴퓨터 이름 변경: old → 부엌"}));
  EXPECT_EQ(std::get<api::request::Heartbeat>(rig.requests.back()).body.name.find("부엌"), 0u);
}

// The rename is a load-change-save under the settings lock: while another process holds the lock,
// nothing is written, and once it lets go the change lands in the file the other one saved.
TEST(NodeLoop, RenameWaitsForTheSettingsLock) {
  service_test::MachineFolders machine;
  ASSERT_TRUE(platform::write_file_atomic(machine.file("config.json"),
                                          R"({"session_id":"token","host_name":"old","email":"kept@x"})", 0600).ok());
  LoopRig rig;
  rig.pending_name = "부엌";
  service::NodeLoopDeps deps = rig.deps();
  const service::NodeLoopDeps real = service::real_node_loop_deps();
  deps.update_config = real.update_config;
  deps.load_config = real.load_config;

  std::optional<settings::ConfigLock> other(std::in_place);
  ASSERT_TRUE(other->held());
  std::thread loop([&] { service::node_loop_pass(rig.state, deps); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(settings::read_config_json(platform::read_file(machine.file("config.json")).value())->host_name, "old");
  other.reset();
  loop.join();
  auto saved = settings::read_config_json(platform::read_file(machine.file("config.json")).value());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->host_name, "부엌");
  EXPECT_EQ(saved->email, "kept@x");
}

TEST(NodeLoop, FailuresBackOffAndTheCleanRunNeedsTwoSuccessesInARow) {
  LoopRig rig;
  rig.heartbeat_replies = {failure("HTTP 401: unauthorized", true), failure("연결 실패", false), api::reply::Heartbeat{},
                           api::reply::Heartbeat{}};
  EXPECT_EQ(rig.pass(), 30s);
  EXPECT_EQ(rig.pass(), 60s);
  EXPECT_EQ(rig.status, (Lines{"서버 연결 실패: HTTP 401: unauthorized (세션 만료 — 무인 접속 다시 설치 필요)",
                               "서버 연결 실패: 연결 실패"}));
  EXPECT_EQ(rig.log, (Lines{"[host-service] 하트비트 실패 (HTTP 401: unauthorized) · 세션 만료 · 30초 뒤 다시",
                            "[host-service] 하트비트 실패 (연결 실패) · 60초 뒤 다시"}));
  EXPECT_EQ(rig.pass(), 30s);  // a success after failures still sees the old count
  EXPECT_EQ(rig.clean_marks, 0);
  rig.pass();
  rig.pass();
  EXPECT_EQ(rig.clean_marks, 1);  // once per process
}

TEST(NodeLoop, FirstHeartbeatAnsweredIsTheCleanPoint) {
  LoopRig rig;
  rig.pass();
  EXPECT_EQ(rig.clean_marks, 1);
}

TEST(NodeLoop, UpdateNow) {
  struct Case {
    const char* name;
    service::UpdateAttempt attempt;
    bool relaunched;
    Lines log;
    std::vector<int> ended;
  } cases[] = {
      {"newest already", {std::nullopt, -1205, "오류 [-1205] 최신"}, true,
       {"[update] 관리자가 업데이트를 요청했습니다 · 지금 확인합니다", "[update] 이미 최신 버전입니다"}, {}},
      {"failure", {std::nullopt, -1206, "오류 [-1206] Connection Failed"}, true,
       {"[update] 관리자가 업데이트를 요청했습니다 · 지금 확인합니다", "[update] 오류 [-1206] Connection Failed"}, {}},
      {"installed, successor started", {"1.2.4", 0, ""}, true,
       {"[update] 관리자가 업데이트를 요청했습니다 · 지금 확인합니다", "[update] 새 버전 1.2.4 설치됨 · 다시 시작합니다"}, {0}},
      {"installed, no successor", {"1.2.4", 0, ""}, false,
       {"[update] 관리자가 업데이트를 요청했습니다 · 지금 확인합니다", "[update] 새 버전 1.2.4 설치됨 · 다시 시작합니다"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.heartbeat_replies = {api::reply::Heartbeat{"", true}};
    rig.update = c.attempt;
    rig.relaunch_result = c.relaunched;
    rig.pass();
    EXPECT_EQ(rig.log, c.log);
    EXPECT_EQ(rig.ended, c.ended);
    EXPECT_EQ(rig.status, Lines{"서버 연결 정상"});  // the heartbeat still counts as answered
  }
}

TEST(NodeLoop, OtherRepliesAreDropped) {
  LoopRig rig;
  rig.heartbeat_replies = {api::reply::LoggedOut{}};
  EXPECT_EQ(rig.pass(), 30s);
  EXPECT_TRUE(rig.status.empty());
  EXPECT_EQ(rig.clean_marks, 0);
}

TEST(ServiceControl, InterrogateAndUnknownControls) {
  EXPECT_EQ(service::service_control_handler(4), 0u);   // interrogate
  EXPECT_EQ(service::service_control_handler(2), 120u);  // pause
  EXPECT_EQ(service::service_control_handler(14), 120u);  // session change
}

}  // namespace
