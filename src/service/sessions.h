// The Windows sessions as the node service and its screen helper see them: which session is on
// screen, which disconnected session to bring back to the console, the texts that describe them,
// and the operations on sessions (move to the console, lock, start the screen helper in one).
//
// The rules are pure functions over SessionEntry lists so that they can be checked without a
// session table; the operations go through platform/terminal_sessions.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal_sessions.h"

namespace service {

inline constexpr std::uint32_t kNoSession = platform::wts::kNoSession;

// One session of the session list.
struct SessionEntry {
  std::uint32_t id = 0;
  std::uint32_t state = 0;  // 0 active, 4 disconnected
  std::string user_name;    // empty on the sign-in screen
  bool operator==(const SessionEntry&) const = default;
};

// The user of the first active session.
struct SessionUser {
  std::string user_name;
  std::uint32_t session_id = 0;
  bool operator==(const SessionUser&) const = default;
};

// The session to show, from a list and the console id `console`: the console when it has a user,
// else the first other active session with a user, else the console (possibly kNoSession).
std::uint32_t shown_session(const std::vector<SessionEntry>& sessions, std::uint32_t console);

// A disconnected session of the console's user (or of anyone, when the console has no user) to
// bring back to the console; none while someone works in another active session.
std::optional<std::uint32_t> find_disconnected_user_session(const std::vector<SessionEntry>& sessions,
                                                            std::uint32_t console);

// What is on screen, for the first status slot.
std::string shown_session_text(const std::vector<SessionEntry>& sessions, std::uint32_t console,
                               std::uint32_t shown);

// "hosting: User changed ('{previous}'[{id}] -> '{current}'[{id}])", an empty name as "(로그인 화면)".
std::string log_user_change(const SessionUser& previous, const SessionUser& current);

// "콘솔 세션" for the console, else "원격 데스크톱(mstsc) 세션 {id}".
std::string session_label(std::uint32_t session, std::uint32_t console);

// The session list (WTSEnumerateSessions with the user names); empty when the enumeration fails.
std::vector<SessionEntry> list_sessions();
std::uint32_t console_session_id();
// shown_session of a fresh list and the console id.
std::uint32_t active_user_session();
// The first active session with its user; none when there is none or the enumeration fails.
std::optional<SessionUser> active_session_user();

// Moves session `n` to the console: WTSConnectSession when a session is on the console, else the
// console tool tscon.exe. Nothing on success, else the error text.
std::optional<std::string> attach_console_session(std::uint32_t n);
// Held while this process creates a helper process (the two below). Whoever ends the process at
// once takes it first: under Wine a process whose creator ends while creating it never runs and
// never ends (it stays stuck in its start).
std::timed_mutex& helper_creation_lock();

// Starts "{program} --lock-session" in session `n` with its user's token; not waited for.
std::optional<std::string> start_lock_helper(std::uint32_t n);

// A screen helper started in a session. exit_code() gives 259 while it runs.
struct StartedHelper {
  std::uint32_t pid = 0;
  platform::wts::SessionProcess process;
};
struct HelperStart {
  std::optional<StartedHelper> helper;
  std::string error;  // when helper is none
};
// Starts "{program} --host-session" in session `n`, with its sign-in process's token, else with
// the service's own token set to that session.
HelperStart start_in_session(std::uint32_t n);

// --lock-session: locks this process's own session; 0 when that worked, else 1.
int lock_session_command();

}  // namespace service
