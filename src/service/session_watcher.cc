#include "service/session_watcher.h"

#include "service/state_files.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace {

constexpr std::chrono::milliseconds kExitPoll{500};
constexpr std::chrono::seconds kAfterFailure{1};
constexpr std::chrono::seconds kLockLineEvery{60};

core::Clock& clock_of(core::Clock* clock) { return clock ? *clock : core::system_clock(); }

bool at_least(core::Clock& clock, std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - since) >= limit;
}

std::string session_text(std::uint32_t n) { return "세션 " + std::to_string(n) + " 을(를) "; }

}  // namespace

LauncherDeps real_launcher_deps() {
  LauncherDeps deps;
  deps.load_config = [] { return settings::load_config(); };
  deps.helper_alive = [] { return screen_helper_alive(); };
  deps.active_user_session = [] { return active_user_session(); };
  deps.console_session_id = [] { return console_session_id(); };
  deps.start_in_session = [](std::uint32_t session) {
    HelperStart start = start_in_session(session);
    if (!start.helper) return LaunchResult{std::nullopt, start.error};
    auto process = start.helper->process;
    return LaunchResult{LaunchedHelper{start.helper->pid, [process]() -> std::optional<std::uint32_t> {
                                         return process.exit_code();
                                       }},
                        {}};
  };
  deps.set_slot = [](std::size_t slot, std::string text) { set_helper_slot(slot, std::move(text)); };
  deps.log = [](const std::string& line) { settings::service_log(line); };
  return deps;
}

void screen_helper_launcher_pass(LauncherState& state, const LauncherDeps& deps) {
  core::Clock& clock = clock_of(deps.clock);
  clock.sleep_for(kSessionPassPeriod);
  const settings::Config config = deps.load_config();
  if (config.session_id.empty() || !config.host_enabled) return;
  if (state.helper) {
    const std::optional<std::uint32_t> code = state.helper->exit_code ? state.helper->exit_code() : std::nullopt;
    if (code == kStillActive) return;
    state.helper.reset();
  }
  if (deps.helper_alive()) return;

  const std::uint32_t session = deps.active_user_session();
  const std::string label = session_label(session, deps.console_session_id());
  LaunchResult start = deps.start_in_session(session);
  if (!start.helper) {
    deps.log("[host-service] " + label + "에 화면 도우미를 실행하지 못했습니다: " + start.error);
    deps.set_slot(1, "도우미 시작 실패: " + start.error);
    clock.sleep_for(kAfterFailure);
    return;
  }
  state.helper = start.helper;
  const std::string pid = std::to_string(start.helper->pid);
  deps.log("[host-service] " + label + "에 화면 도우미를 실행했습니다 (pid " + pid + ")");
  deps.set_slot(1, "도우미 시작함 (pid " + pid + ")");

  const auto started = clock.now();
  std::string outcome;
  while (true) {
    // A helper that runs without reporting stays the one helper: the next passes start none
    // beside it while its process lives.
    if (at_least(clock, started, kHelperReadyLimit)) {
      outcome = "Client didn't start. (60초 안에 준비되지 않음)";
      break;
    }
    if (deps.helper_alive()) break;
    std::optional<std::uint32_t> code = start.helper->exit_code ? start.helper->exit_code() : std::nullopt;
    if (code == kStillActive) {
      clock.sleep_for(kExitPoll);
      continue;
    }
    state.helper.reset();
    outcome = "화면 도우미가 바로 끝났습니다 (종료 코드 " + std::to_string(code.value_or(0)) + ")";
    break;
  }
  if (outcome.empty()) {
    deps.set_slot(1, "");
    return;
  }
  deps.log("[host-service] " + outcome);
  deps.set_slot(1, outcome);
  clock.sleep_for(kAfterFailure);
}

void screen_helper_launcher(const LauncherDeps& deps) {
  LauncherState state;
  while (true) screen_helper_launcher_pass(state, deps);
}

WatcherDeps real_watcher_deps() {
  WatcherDeps deps;
  deps.list_sessions = [] { return list_sessions(); };
  deps.console_session_id = [] { return console_session_id(); };
  deps.attach_console_session = [](std::uint32_t n) { return attach_console_session(n); };
  deps.start_lock_helper = [](std::uint32_t n) { return start_lock_helper(n); };
  deps.active_session_user = [] { return active_session_user(); };
  deps.set_slot = [](std::size_t slot, std::string text) { set_helper_slot(slot, std::move(text)); };
  deps.log = [](const std::string& line) { settings::service_log(line); };
  return deps;
}

void session_watcher_pass(WatcherState& state, const WatcherDeps& deps) {
  core::Clock& clock = clock_of(deps.clock);
  const std::vector<SessionEntry> sessions = deps.list_sessions();
  const std::uint32_t console = deps.console_session_id();

  auto lock = [&](std::uint32_t n, bool first_try) {
    if (auto error = deps.start_lock_helper(n)) {
      if (first_try || !state.unlocked_logged || at_least(clock, *state.unlocked_logged, kLockLineEvery)) {
        deps.log("[host-service] " + session_text(n) + "잠그지 못했습니다: " + *error);
        state.unlocked_logged = clock.now();
      }
      state.unlocked = n;
      return;
    }
    deps.log("[host-service] " + session_text(n) + "잠갔습니다 (컴퓨터 모니터에 바탕화면이 열린 채로 남지 않게)");
    state.unlocked.reset();
    state.unlocked_logged.reset();
  };

  bool attempted = false;
  if (auto n = find_disconnected_user_session(sessions, console)) {
    const bool recent = state.last_attach && state.last_attach->first == *n &&
                        !at_least(clock, state.last_attach->second, kAttachRetry);
    if (!recent) {
      attempted = true;
      state.last_attach = {*n, clock.now()};
      if (auto error = deps.attach_console_session(*n)) {
        deps.log("[host-service] " + session_text(*n) + "콘솔로 옮기지 못했습니다: " + *error);
      } else {
        deps.log("[host-service] 연결이 끊긴 " + session_text(*n) +
                 "콘솔로 옮겼습니다 (RDP 창을 닫아도 Quillmere로 화면을 볼 수 있게)");
        lock(*n, true);
      }
    }
  }
  if (!attempted && state.unlocked) {
    if (console != *state.unlocked) {
      state.unlocked.reset();
      state.unlocked_logged.reset();
    } else {
      lock(*state.unlocked, false);
    }
  }

  const std::uint32_t now_console = deps.console_session_id();
  deps.set_slot(0, shown_session_text(sessions, now_console, shown_session(sessions, now_console)));

  std::optional<SessionUser> user = deps.active_session_user();
  if (user && state.last_user) {
    if (*user != *state.last_user) deps.log("[host-service] " + log_user_change(*state.last_user, *user));
  } else if (user) {
    deps.log("[host-service] 콘솔 세션 " + std::to_string(user->session_id) + " · " +
             (user->user_name.empty() ? std::string("로그인한 사용자 없음 (로그인 화면)")
                                      : "사용자 '" + user->user_name + "'"));
  }
  state.last_user = user;

  clock.sleep_for(kSessionPassPeriod);
}

void session_watcher(const WatcherDeps& deps) {
  WatcherState state;
  while (true) session_watcher_pass(state, deps);
}

}  // namespace service
