// The node service's two session threads: the screen-helper launcher, which keeps a screen helper
// (--host-session) running in the session that is on screen, and the session watcher, which brings
// a disconnected remote-desktop session back to the console, locks it, publishes what is on screen
// in the first status slot and logs changes of the signed-in user.
//
// Both are loops of passes; a pass is a function of its own over injected operations, so tests run
// passes on a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "service/sessions.h"
#include "settings/config.h"

namespace service {

inline constexpr std::chrono::seconds kSessionPassPeriod{5};
inline constexpr std::chrono::seconds kHelperReadyLimit{60};
inline constexpr std::chrono::seconds kAttachRetry{60};
inline constexpr std::uint32_t kStillActive = 259;

// A started helper as the launcher watches it.
struct LaunchedHelper {
  std::uint32_t pid = 0;
  // GetExitCodeProcess: kStillActive while it runs; none when it cannot be read.
  std::function<std::optional<std::uint32_t>()> exit_code;
};
struct LaunchResult {
  std::optional<LaunchedHelper> helper;
  std::string error;  // when helper is none
};

struct LauncherDeps {
  core::Clock* clock = nullptr;  // nullptr: the system clock
  std::function<settings::Config()> load_config;
  std::function<bool()> helper_alive;
  std::function<std::uint32_t()> active_user_session;
  std::function<std::uint32_t()> console_session_id;
  std::function<LaunchResult(std::uint32_t session)> start_in_session;
  std::function<void(std::size_t slot, std::string text)> set_slot;
  std::function<void(const std::string& line)> log;
};
// The program's own operations.
LauncherDeps real_launcher_deps();

// What the launcher keeps from pass to pass: the helper it started, while that process runs.
struct LauncherState {
  std::optional<LaunchedHelper> helper;
};

// One pass of the launcher, its first 5-s sleep included. A helper is judged by the process the
// launcher started: while it runs no other is started, whatever host-session.alive says (a full
// disk keeps a running helper from writing it). Without one of its own, a fresh stamp (from a
// helper of an earlier run of the service, which helpers outlive) is the second signal.
void screen_helper_launcher_pass(LauncherState& state, const LauncherDeps& deps);
[[noreturn]] void screen_helper_launcher(const LauncherDeps& deps);

struct WatcherDeps {
  core::Clock* clock = nullptr;
  std::function<std::vector<SessionEntry>()> list_sessions;
  std::function<std::uint32_t()> console_session_id;
  std::function<std::optional<std::string>(std::uint32_t)> attach_console_session;
  std::function<std::optional<std::string>(std::uint32_t)> start_lock_helper;
  std::function<std::optional<SessionUser>()> active_session_user;
  std::function<void(std::size_t slot, std::string text)> set_slot;
  std::function<void(const std::string& line)> log;
};
WatcherDeps real_watcher_deps();

// What the watcher keeps from pass to pass.
struct WatcherState {
  std::optional<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> last_attach;
  std::optional<SessionUser> last_user;
  // A session moved to the console that no lock helper could lock yet: tried again on every pass
  // while it stays on the console, so its desktop does not stay open on the computer's monitor.
  std::optional<std::uint32_t> unlocked;
  std::optional<std::chrono::steady_clock::time_point> unlocked_logged;
};

// One pass of the watcher, its closing 5-s sleep included.
void session_watcher_pass(WatcherState& state, const WatcherDeps& deps);
[[noreturn]] void session_watcher(const WatcherDeps& deps);

}  // namespace service
