// The node service as the service manager runs it: the built program registered as the service
// "Quillmere" in a service manager of its own, a session table whose sessions show private X
// servers, and the stand-in server, whose request log shows the heartbeats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "core/helpers.h"
#include "core/json_node.h"
#include "core/sha256.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/terminal_sessions.h"
#include "service/state_files.h"
#include "settings/config_store.h"
#include "support/eventually.h"
#include "support/png_file.h"
#include "support/run_program.h"
#include "support/scm_daemon.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "../service_env.h"
#include "support/x11_pattern.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace wts = platform::wts;
using test_support::eventually;
using test_support::ScopedEnv;
using ::testing::HasSubstr;

constexpr std::uint32_t kOtherScreen = 0x10a040;

bool near_colour(std::uint32_t actual, std::uint32_t expected) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>(actual >> shift & 0xff) - static_cast<int>(expected >> shift & 0xff)) > 24)
      return false;
  return true;
}

// Draws on a display and lets go of it (the servers run with -noreset, so the picture stays).
void paint(const std::string& display, bool bars) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr) << display;
  if (bars) {
    test_support::draw_test_pattern(d);
  } else {
    const Screen* screen = DefaultScreenOfDisplay(d);
    test_support::fill_root(d, 0, 0, static_cast<unsigned>(screen->width), static_cast<unsigned>(screen->height),
                            kOtherScreen);
  }
  XCloseDisplay(d);
}

class NodeServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(console_x_.display().empty());
    ASSERT_FALSE(other_x_.display().empty());
    paint(console_x_.display(), true);
    paint(other_x_.display(), false);

    server_.set_request_log_file(dir_.path() / "requests.jsonl");
    const api::AuthResponse account = server_.add_account("alice@example.com", "pw", "Alice");
    settings::Config config = settings::config_defaults();
    config.server_url = server_.url();
    config.session_id = account.session_id;
    config.user_id = account.user_id;
    config.host_enabled = true;
    config.host_choice_made = true;
    config.peer_id = "n1";
    config.owner_key = owner_key_;
    ASSERT_TRUE(settings::save_machine_config(config).ok());
    ASSERT_TRUE(platform::write_file_atomic(dir_.path() / "key.txt", owner_key_).ok());
    table({1, {session(1, 0, "alice", console_x_)}});

    scm_.emplace(dir_.path() / "scm");
    auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
    ASSERT_TRUE(manager.ok());
    scm::ServiceConfig service;
    service.start_type = scm::kAutoStart;
    service.binary_path = std::string("\"") + QM_EXE + "\" --host-service";
    service.display_name = "Quillmere";
    auto created = manager->create_service("Quillmere", service, scm::kServiceAllAccess);
    ASSERT_TRUE(created.ok());
    service_.emplace(*created);
    ASSERT_TRUE(service_->set_failure_actions({86400, "", "", {{1, 5000}, {1, 5000}, {1, 5000}}}).ok());
    ASSERT_TRUE(service_->set_failure_actions_flag(true).ok());
    ASSERT_TRUE(service_->start().ok());
  }

  void TearDown() override {
    if (scm_) scm_->stop();
    // Screen helpers outlive the service, as they do under Windows: this test's are those whose
    // environment names its service manager.
    const std::string mark = "QUILLMERE_SCM_DIR=" + (dir_.path() / "scm").string();
    if (auto processes = platform::list_processes())
      for (const auto& p : *processes) {
        if (p.argv.size() != 2 || p.argv[0] != QM_EXE || p.argv[1] != "--host-session") continue;
        const std::string environ =
            platform::read_file(fs::path("/proc") / std::to_string(p.pid) / "environ").value_or("");
        if (environ.find(mark + '\0') != std::string::npos) ::kill(p.pid, SIGKILL);
      }
  }

  static wts::SessionInfo session(std::uint32_t id, std::uint32_t state, std::string user,
                                  const test_support::Xvfb& x) {
    wts::SessionInfo s;
    s.id = id;
    s.state = state;
    s.user = std::move(user);
    s.display = x.display();
    return s;
  }
  void table(wts::SessionTable t) { ASSERT_TRUE(wts::write_session_table(t).ok()); }

  std::string log() const { return platform::read_file(machine_.file("quillmere.log")).value_or(""); }
  bool logged(const std::string& line) const { return log().find(line + "\n") != std::string::npos; }

  // The bodies of the heartbeats the stand-in server received, and whether /me came first.
  std::vector<std::string> heartbeats(bool* me_first = nullptr) const {
    std::vector<std::string> out;
    bool me_seen = false;
    if (me_first) *me_first = false;
    const std::string text = platform::read_file(dir_.path() / "requests.jsonl").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      auto node = core::json::parse_node(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (!node) continue;
      const std::string* path = node->text_at({"path"});
      if (path && *path == "/me") me_seen = true;
      if (path && *path == "/v2/hosts/heartbeat") {
        if (out.empty() && me_first) *me_first = me_seen;
        out.push_back(*node->text_at({"body"}));
      }
    }
    return out;
  }

  // A probe of the direct port; the picture's colours at the bars' centres.
  // The probe's picture; what it printed and its exit code stay in `last_probe_` when it has none.
  test_support::ReadPng probe() {
    const fs::path picture = dir_.path() / "p.png";
    std::error_code ec;
    fs::remove(picture, ec);
    platform::SpawnOptions options;
    auto run = test_support::run_program(QM_EXE,
                                         {"--probe", "127.0.0.1", "--secret-file", (dir_.path() / "key.txt").string(),
                                          "--out", picture.string(), "--hold", "1"},
                                         options, dir_.path() / "probe-err.txt");
    last_probe_ = "exit code " + std::to_string(run.code) + ": " + run.out + run.err;
    if (run.code != 0) return {};
    return test_support::read_png(picture);
  }

  std::string last_probe_;
  test_support::TempDir dir_;
  service_test::MachineFolders machine_;
  ScopedEnv sessions_file_{"QUILLMERE_SESSIONS_FILE", (dir_.path() / "sessions.json").string()};
  ScopedEnv system_root_{"SystemRoot", std::string(QM_WINROOT)};
  test_support::Xvfb console_x_;
  test_support::Xvfb other_x_;
  fakes::DevServer server_{{}};
  std::string owner_key_ = std::string(40, 'k');
  std::optional<test_support::ScmDaemon> scm_;
  std::optional<scm::ServiceHandle> service_;
};

TEST_F(NodeServiceRun, ServesTheScreenOnDisplayFollowsTheConsoleLocksAMovedSessionAndStops) {
  // Online: the account refresh, then a heartbeat that carries the helper's state.
  const std::string screen = "콘솔 세션 1 · 사용자 'alice' · 화면 도우미 실행 중";
  ASSERT_TRUE(eventually([&] {
    for (const auto& body : heartbeats())
      if (body.find("\"screen\":\"" + screen + "\"") != std::string::npos) return true;
    return false;
  })) << log() << platform::read_file(dir_.path() / "requests.jsonl").value_or("");
  bool me_first = false;
  std::string body;
  for (const auto& b : heartbeats(&me_first))
    if (b.find(screen) != std::string::npos) body = b;
  EXPECT_TRUE(me_first);
  EXPECT_THAT(body, HasSubstr("\"engine_up\":true"));
  EXPECT_THAT(body, HasSubstr("\"app_v\":\"" + core::build_label(core::sha256_hex(platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value_or(""))) + "\""));
  std::size_t at = 0;
  for (const char* key : {"peer_id", "name", "desc", "remote_id", "players", "max_players", "public", "app_v", "os_v",
                          "platform", "device_id", "mode", "share_secret", "lan_ip", "owner_key", "engine_up",
                          "screen"}) {
    const std::size_t next = body.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in " << body;
    at = next;
  }
  EXPECT_TRUE(eventually([] {
    auto status = service::read_service_status();
    return status && status->status_text == "서버 연결 정상";
  }));
  auto stamp = service::parse_stamp(platform::read_file(service::host_session_alive_path()).value_or(""));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_LT(service::now_stamp(core::system_clock()) - *stamp, 4000u);
  EXPECT_TRUE(logged("[host-service] Windows 서비스로 시작했습니다 (실패하면 Windows가 5초 뒤 다시 시작)"));
  EXPECT_THAT(log(), HasSubstr("[host-service] 콘솔 세션에 화면 도우미를 실행했습니다 (pid "));
  EXPECT_TRUE(logged("[host-session] 엔진 호스트 시작됨"));

  // The probe sees the bars drawn on the console's display (on a loaded machine the helper's host
  // may still be getting its first picture ready).
  test_support::ReadPng picture;
  ASSERT_TRUE(eventually([&] { return (picture = probe()).ok; }, std::chrono::seconds(120))) << last_probe_ << log();
  for (const auto& bar : test_support::kPatternBars)
    EXPECT_PRED2(near_colour, picture.rgb_at(bar.x + 80, 360), bar.rgb);

  // Another session takes the console: the first helper retires and one in that session serves.
  table({2, {session(1, 4, "alice", console_x_), session(2, 0, "bob", other_x_)}});
  EXPECT_TRUE(eventually([&] {
    return logged("[host-session] 세션 1 이(가) 더 이상 보여 줄 화면이 아니어서 화면 도우미를 끝냅니다 (그 세션의 "
                  "도우미가 이어받음)");
  })) << log();
  EXPECT_TRUE(eventually([&] {
    test_support::ReadPng other = probe();
    return other.ok && near_colour(other.rgb_at(800, 500), kOtherScreen);
  }, std::chrono::seconds(120))) << log();

  // Alice's disconnected session comes back to a console without a user; it cannot be locked
  // until its token can be had, and is tried again on every pass until then.
  wts::SessionInfo away = session(3, 4, "alice", console_x_);
  away.no_token = true;
  table({5, {session(5, 0, "", other_x_), away}});
  const std::string not_locked =
      "[host-service] 세션 3 을(를) 잠그지 못했습니다: 세션 3 의 사용자 토큰을 얻지 못했습니다 (오류 1008)";
  EXPECT_TRUE(eventually([&] { return logged(not_locked); })) << log();
  EXPECT_THAT(log(), HasSubstr("[host-service] 연결이 끊긴 세션 3 을(를) 콘솔로 옮겼습니다 (RDP 창을 닫아도 Quillmere로 "
                               "화면을 볼 수 있게)\n" + not_locked));
  auto moved = wts::read_session_table();
  ASSERT_TRUE(moved.has_value());
  ASSERT_EQ(moved->console, 3u);
  for (auto& s : moved->sessions) s.no_token = false;
  table(*moved);
  EXPECT_TRUE(eventually([&] {
    auto t = wts::read_session_table();
    return t && !t->sessions.empty() && t->sessions[0].id == 3 && t->sessions[0].locked;
  })) << log();
  EXPECT_TRUE(eventually([&] {
    return logged("[host-service] 세션 3 을(를) 잠갔습니다 (컴퓨터 모니터에 바탕화면이 열린 채로 남지 않게)");
  }));

  // A second start from a shell finds the running service.
  auto second = test_support::run_program(QM_EXE, {"--host-service"}, {}, dir_.path() / "second-err.txt");
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "Quillmere 노드 서비스가 이 컴퓨터에서 이미 실행 중입니다\n");

  // Stopped by the manager: the line, STOPPED with 0.
  // The handler ends the process without answering; the report is what counts.
  (void)service_->control(scm::kControlStop);
  EXPECT_TRUE(eventually([&] {
    auto status = service_->query_status();
    return status && status->current_state == scm::kStopped;
  }));
  auto status = service_->query_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->win32_exit_code, 0u);
  EXPECT_TRUE(logged("[host-service] Windows가 서비스를 멈춥니다"));
}

TEST(LockSession, LocksTheOwnSessionUnlessItRefuses) {
  test_support::TempDir dir;
  ScopedEnv sessions_file("QUILLMERE_SESSIONS_FILE", (dir.path() / "sessions.json").string());
  wts::SessionInfo alice;
  alice.id = 1;
  alice.user = "alice";
  wts::SessionInfo carol;
  carol.id = 4;
  carol.user = "carol";
  carol.lock_refused = true;
  ASSERT_TRUE(wts::write_session_table({1, {alice, carol}}).ok());
  platform::SpawnOptions options;
  options.env["QUILLMERE_SESSION_ID"] = "4";
  EXPECT_EQ(test_support::run_program(QM_EXE, {"--lock-session"}, options, dir.path() / "e.txt").code, 1);
  options.env["QUILLMERE_SESSION_ID"] = "1";
  auto run = test_support::run_program(QM_EXE, {"--lock-session"}, options, dir.path() / "e.txt");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(wts::read_session_table()->sessions[0].locked);
}

}  // namespace
