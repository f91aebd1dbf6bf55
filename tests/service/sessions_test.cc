#include <gtest/gtest.h>

#include <map>

#include "service/session_watcher.h"
#include "service/sessions.h"

namespace {

using service::kNoSession;
using service::SessionEntry;
using service::SessionUser;
using Sessions = std::vector<SessionEntry>;

TEST(SessionRules, ShownAndDisconnectedSessions) {
  struct Case {
    const char* name;
    Sessions sessions;
    std::uint32_t console;
    std::uint32_t shown;
    std::optional<std::uint32_t> moved;
    std::string slot0;
  } cases[] = {
      {"console user", {{1, 0, "alice"}}, 1, 1, std::nullopt, "콘솔 세션 1 · 사용자 'alice'"},
      {"sign-in screen", {{1, 0, ""}}, 1, 1, std::nullopt, "콘솔 세션 1 · 로그인 화면"},
      {"remote user beside the sign-in screen", {{1, 0, ""}, {3, 0, "bob"}}, 1, 3, std::nullopt,
       "원격 데스크톱(mstsc) 세션 3 · 사용자 'bob' · mstsc와 함께 보기"},
      {"remote user beside a console user", {{1, 0, "alice"}, {3, 0, "bob"}}, 1, 1, std::nullopt,
       "콘솔 세션 1 · 사용자 'alice'"},
      {"disconnected session, console without a user", {{1, 0, ""}, {3, 4, "alice"}}, 1, 1, 3u,
       "콘솔 세션 1 · 로그인 화면"},
      {"first of two disconnected users is moved", {{1, 0, ""}, {4, 4, "bob"}, {3, 4, "alice"}}, 1, 1, 4u,
       "콘솔 세션 1 · 로그인 화면"},
      {"another user's session is not moved", {{1, 0, "alice"}, {3, 4, "bob"}}, 1, 1, std::nullopt,
       "콘솔 세션 1 · 사용자 'alice'"},
      {"the same user in other letter case is moved", {{1, 0, "Alice"}, {3, 4, "aLICE"}}, 1, 1, 3u,
       "콘솔 세션 1 · 사용자 'Alice'"},
      {"someone working remotely: nothing moved", {{1, 0, ""}, {2, 0, "bob"}, {3, 4, "alice"}}, 1, 2, std::nullopt,
       "원격 데스크톱(mstsc) 세션 2 · 사용자 'bob' · mstsc와 함께 보기"},
      {"disconnected without a user is not moved", {{1, 0, ""}, {3, 4, ""}}, 1, 1, std::nullopt,
       "콘솔 세션 1 · 로그인 화면"},
      {"no console session", {{3, 4, "alice"}}, kNoSession, kNoSession, 3u, "콘솔 세션 없음"},
      {"empty list (failed enumeration)", {}, 1, 1, std::nullopt, "콘솔 세션 1 · 로그인 화면"},
      {"console id missing from the list", {{2, 0, "bob"}}, 1, 2, std::nullopt,
       "원격 데스크톱(mstsc) 세션 2 · 사용자 'bob' · mstsc와 함께 보기"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::shown_session(c.sessions, c.console), c.shown);
    EXPECT_EQ(service::find_disconnected_user_session(c.sessions, c.console), c.moved);
    EXPECT_EQ(service::shown_session_text(c.sessions, c.console, c.shown), c.slot0);
  }
}

TEST(SessionRules, Texts) {
  EXPECT_EQ(service::log_user_change({"alice", 1}, {"", 2}),
            "hosting: User changed ('alice'[1] -> '(로그인 화면)'[2])");
  EXPECT_EQ(service::session_label(1, 1), "콘솔 세션");
  EXPECT_EQ(service::session_label(3, 1), "원격 데스크톱(mstsc) 세션 3");
}

// ---- launcher ------------------------------------------------------------------------------

struct LauncherRig {
  core::FakeClock clock;
  settings::Config config;
  bool alive = false;
  std::optional<std::chrono::seconds> alive_after;  // alive from this much clock time on
  std::vector<std::string> log;
  std::map<std::size_t, std::string> slots;
  service::LaunchResult start;
  std::vector<std::uint32_t> started_in;
  std::function<std::optional<std::uint32_t>()> exit_code = [] { return service::kStillActive; };
  service::LauncherState state;

  LauncherRig() {
    config.session_id = "token";
    config.host_enabled = true;
  }
  service::LauncherDeps deps() {
    service::LauncherDeps d;
    d.clock = &clock;
    d.load_config = [this] { return config; };
    d.helper_alive = [this] {
      return alive || (alive_after && clock.now() - std::chrono::steady_clock::time_point{} >= *alive_after);
    };
    d.active_user_session = [] { return 3u; };
    d.console_session_id = [] { return 1u; };
    d.start_in_session = [this](std::uint32_t s) {
      started_in.push_back(s);
      auto r = start;
      if (r.helper) r.helper->exit_code = exit_code;
      return r;
    };
    d.set_slot = [this](std::size_t slot, std::string text) { slots[slot] = std::move(text); };
    d.log = [this](const std::string& line) { log.push_back(line); };
    return d;
  }
  void pass() { service::screen_helper_launcher_pass(state, deps()); }
};

TEST(Launcher, Outcomes) {
  using Lines = std::vector<std::string>;
  const std::string started = "[host-service] 원격 데스크톱(mstsc) 세션 3에 화면 도우미를 실행했습니다 (pid 77)";
  struct Case {
    const char* name;
    std::function<void(LauncherRig&)> arrange;
    Lines log;
    std::string slot1;
  } cases[] = {
      {"start fails",
       [](LauncherRig& r) { r.start = {std::nullopt, "CreateProcessAsUser 실패 (오류 2)"}; },
       {"[host-service] 원격 데스크톱(mstsc) 세션 3에 화면 도우미를 실행하지 못했습니다: CreateProcessAsUser 실패 (오류 2)"},
       "도우미 시작 실패: CreateProcessAsUser 실패 (오류 2)"},
      {"never ready", [](LauncherRig& r) { r.start = {service::LaunchedHelper{77, {}}, ""}; },
       {started, "[host-service] Client didn't start. (60초 안에 준비되지 않음)"},
       "Client didn't start. (60초 안에 준비되지 않음)"},
      {"ends at once with 0",
       [](LauncherRig& r) {
         r.start = {service::LaunchedHelper{77, {}}, ""};
         r.exit_code = [] { return std::optional<std::uint32_t>(0); };
       },
       {started, "[host-service] 화면 도우미가 바로 끝났습니다 (종료 코드 0)"}, "화면 도우미가 바로 끝났습니다 (종료 코드 0)"},
      {"exit code unreadable counts as 0",
       [](LauncherRig& r) {
         r.start = {service::LaunchedHelper{77, {}}, ""};
         r.exit_code = [] { return std::optional<std::uint32_t>(); };
       },
       {started, "[host-service] 화면 도우미가 바로 끝났습니다 (종료 코드 0)"}, "화면 도우미가 바로 끝났습니다 (종료 코드 0)"},
      {"reports alive",
       [](LauncherRig& r) {
         r.start = {service::LaunchedHelper{77, {}}, ""};
         r.alive_after = std::chrono::seconds(20);
       },
       {started}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRig rig;
    c.arrange(rig);
    rig.pass();
    EXPECT_EQ(rig.log, c.log);
    EXPECT_EQ(rig.slots[1], c.slot1);
    EXPECT_EQ(rig.started_in, std::vector<std::uint32_t>{3});
  }
}

TEST(Launcher, NeverReadyWaitsSixtySecondsPollingTheExitCode) {
  LauncherRig rig;
  rig.start = {service::LaunchedHelper{77, {}}, ""};
  int polls = 0;
  rig.exit_code = [&] {
    ++polls;
    return std::optional<std::uint32_t>(service::kStillActive);
  };
  rig.pass();
  // 5 s before the start, 60 s of half-second polls, 1 s after the outcome.
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(66));
  EXPECT_EQ(polls, 120);
}

TEST(Launcher, StartsNothingWhileAliveSignedOutOrHostingOff) {
  for (int variant = 0; variant < 3; ++variant) {
    LauncherRig rig;
    if (variant == 0) rig.alive = true;
    if (variant == 1) rig.config.session_id.clear();
    if (variant == 2) rig.config.host_enabled = false;
    rig.pass();
    EXPECT_TRUE(rig.started_in.empty()) << variant;
    EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(5));
  }
}

// The helper it started is what the launcher goes by: one that runs without ever reporting (a full
// disk) is never joined by a second, a stamp from the future changes nothing, and once the helper
// has ended the next pass starts a new one.
TEST(Launcher, ItsOwnRunningHelperIsTheOneHelper) {
  LauncherRig rig;
  rig.start = {service::LaunchedHelper{77, {}}, ""};
  bool running = true;
  rig.exit_code = [&] { return std::optional<std::uint32_t>(running ? service::kStillActive : 1); };
  rig.pass();
  EXPECT_EQ(rig.log.back(), "[host-service] Client didn't start. (60초 안에 준비되지 않음)");
  for (int i = 0; i < 5; ++i) rig.pass();
  EXPECT_EQ(rig.started_in, std::vector<std::uint32_t>{3});
  running = false;
  rig.pass();
  EXPECT_EQ(rig.started_in, (std::vector<std::uint32_t>{3, 3}));
}

// ---- watcher -------------------------------------------------------------------------------

struct WatcherRig {
  core::FakeClock clock;
  Sessions sessions;
  std::uint32_t console = 1;
  std::optional<SessionUser> user;
  std::vector<std::string> log;
  std::map<std::size_t, std::string> slots;
  std::optional<std::string> attach_error, lock_error;
  std::vector<std::uint32_t> attached, lock_tries;
  service::WatcherState state;

  service::WatcherDeps deps() {
    service::WatcherDeps d;
    d.clock = &clock;
    d.list_sessions = [this] { return sessions; };
    d.console_session_id = [this] { return console; };
    d.attach_console_session = [this](std::uint32_t n) {
      attached.push_back(n);
      if (!attach_error) {
        // The moved session becomes the console; the old console session without a user goes.
        console = n;
        sessions = {{n, 0, "alice"}};
      }
      return attach_error;
    };
    d.start_lock_helper = [this](std::uint32_t n) {
      lock_tries.push_back(n);
      return lock_error;
    };
    d.active_session_user = [this] { return user; };
    d.set_slot = [this](std::size_t slot, std::string text) { slots[slot] = std::move(text); };
    d.log = [this](const std::string& line) { log.push_back(line); };
    return d;
  }
  void pass() { service::session_watcher_pass(state, deps()); }
};

const std::string kMoved = "[host-service] 연결이 끊긴 세션 3 을(를) 콘솔로 옮겼습니다 (RDP 창을 닫아도 Quillmere로 화면을 볼 수 있게)";
const std::string kLocked = "[host-service] 세션 3 을(를) 잠갔습니다 (컴퓨터 모니터에 바탕화면이 열린 채로 남지 않게)";
const std::string kNotLocked =
    "[host-service] 세션 3 을(를) 잠그지 못했습니다: 세션 3 의 사용자 토큰을 얻지 못했습니다 (오류 1008)";

TEST(Watcher, MovesTheDisconnectedSessionAndLocksIt) {
  WatcherRig rig;
  rig.sessions = {{1, 0, ""}, {3, 4, "alice"}};
  rig.pass();
  EXPECT_EQ(rig.log, (std::vector<std::string>{kMoved, kLocked}));
  EXPECT_EQ(rig.slots[0], "콘솔 세션 3 · 사용자 'alice'");
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(5));
  rig.pass();
  EXPECT_EQ(rig.lock_tries, std::vector<std::uint32_t>{3});
}

TEST(Watcher, AFailedMoveIsRetriedOncePerMinute) {
  WatcherRig rig;
  rig.sessions = {{1, 0, ""}, {3, 4, "alice"}};
  rig.attach_error = "tscon 종료 코드 Some(1) Could not connect";
  for (int i = 0; i < 13; ++i) rig.pass();  // 0 s, 5 s ... 60 s
  EXPECT_EQ(rig.attached, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(rig.log.front(), "[host-service] 세션 3 을(를) 콘솔로 옮기지 못했습니다: tscon 종료 코드 Some(1) Could not connect");
  // Another session is tried at once.
  rig.sessions = {{1, 0, ""}, {4, 4, "alice"}};
  rig.pass();
  EXPECT_EQ(rig.attached.back(), 4u);
}

TEST(Watcher, AMovedSessionThatCouldNotBeLockedIsLockedOnALaterPass) {
  WatcherRig rig;
  rig.sessions = {{1, 0, ""}, {3, 4, "alice"}};
  rig.lock_error = "세션 3 의 사용자 토큰을 얻지 못했습니다 (오류 1008)";
  for (int i = 0; i < 13; ++i) rig.pass();  // 60 s
  EXPECT_EQ(rig.lock_tries.size(), 13u);  // every pass
  EXPECT_EQ(rig.log, (std::vector<std::string>{kMoved, kNotLocked, kNotLocked}));  // at most once a minute
  rig.lock_error.reset();
  rig.pass();
  EXPECT_EQ(rig.log.back(), kLocked);
  rig.pass();
  EXPECT_EQ(rig.lock_tries.size(), 14u);
}

TEST(Watcher, AnUnlockedSessionThatLeftTheConsoleIsForgotten) {
  WatcherRig rig;
  rig.sessions = {{1, 0, ""}, {3, 4, "alice"}};
  rig.lock_error = "잠금 도우미를 실행하지 못했습니다 (오류 2)";
  rig.pass();
  rig.console = 5;
  rig.sessions = {{5, 0, "bob"}};
  rig.pass();
  rig.console = 3;
  rig.pass();
  EXPECT_EQ(rig.lock_tries, std::vector<std::uint32_t>{3});
}

TEST(Watcher, UserChanges) {
  WatcherRig rig;
  rig.sessions = {{1, 0, ""}};
  rig.user = SessionUser{"", 1};
  rig.pass();
  rig.pass();
  rig.user = SessionUser{"alice", 1};
  rig.pass();
  rig.user.reset();
  rig.pass();
  rig.user = SessionUser{"bob", 2};
  rig.pass();
  EXPECT_EQ(rig.log, (std::vector<std::string>{
                         "[host-service] 콘솔 세션 1 · 로그인한 사용자 없음 (로그인 화면)",
                         "[host-service] hosting: User changed ('(로그인 화면)'[1] -> 'alice'[1])",
                         "[host-service] 콘솔 세션 2 · 사용자 'bob'",
                     }));
}

}  // namespace
