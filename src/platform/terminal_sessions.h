// Windows terminal sessions, user tokens and the workstation lock, for the node service and its
// screen helper.
//
// Linux has no counterpart (a console session, disconnected remote-desktop sessions that can be
// moved to the console, a sign-in process per session), so the sessions are a table: the JSON file
// sessions_file(), edited under an advisory lock (its name + ".lock") and replaced atomically:
//
//   {"console": 1, "sessions": [{"id": 1, "state": 0, "user": "alice", "display": ":5",
//     "xauthority": "", "remote": false, "winlogon": true, "locked": false,
//     "lock_refused": false, "no_token": false}]}
//
// "console" null means no session is attached to the console (0xFFFFFFFF); a missing or broken
// table is a failed enumeration. "winlogon" (default true) says the session has a sign-in process
// whose token can be taken; "no_token" makes WTSQueryUserToken fail; "lock_refused" makes
// LockWorkStation fail there. A process started "in session n" runs under the caller's own uid with
// the session's DISPLAY and XAUTHORITY and QUILLMERE_SESSION_ID=n: the token only chooses the
// session. The own session of a process is QUILLMERE_SESSION_ID (unset: unknown).
//
// The model's SYSTEM account is the owner of the service manager's folder (uid 0 when it does not
// exist): on a real machine root, in tests whoever runs the daemon.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace platform::wts {

inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;
inline constexpr std::uint32_t kActive = 0;
inline constexpr std::uint32_t kDisconnected = 4;

struct SessionInfo {
  std::uint32_t id = 0;
  std::uint32_t state = kActive;
  std::string user;        // empty on the sign-in screen
  std::string display;     // the X display that shows the session
  std::string xauthority;  // its authority file, when it needs one
  bool remote = false;     // a remote-desktop session (SM_REMOTESESSION)
  bool winlogon = true;
  bool locked = false;
  bool lock_refused = false;
  bool no_token = false;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionTable {
  std::optional<std::uint32_t> console;
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionTable&) const = default;
};

// QUILLMERE_SESSIONS_FILE when set, else /var/lib/quillmere/sessions.json.
std::filesystem::path sessions_file();

// The whole table; none when it is missing or cannot be read.
std::optional<SessionTable> read_session_table();
// Replaces the table under its lock (tests and set-up scripts write it this way).
WinStatus write_session_table(const SessionTable& table);

// WTSEnumerateSessions: the sessions in table order; none when the enumeration fails.
std::optional<std::vector<SessionInfo>> enumerate_sessions();
// WTSGetActiveConsoleSessionId: kNoSession when no session is on the console or there is no table.
std::uint32_t active_console_session_id();
// WTSQuerySessionInformation(WTSUserName): none when the session does not exist.
std::optional<std::string> session_user_name(std::uint32_t session);
// WTSConnectSession(session, target): target must be the console session. The session becomes
// the active console; the old console session goes when it had no user, else it becomes
// disconnected (state 4). 2 when either session is missing, 87 when target is not the console.
WinStatus connect_session(std::uint32_t session, std::uint32_t target);
// tscon SESSION /dest:console: the same move, also when no session is on the console.
WinStatus connect_session_to_console(std::uint32_t session);

// ProcessIdToSessionId of this process: QUILLMERE_SESSION_ID, none when unset or not a number.
std::optional<std::uint32_t> current_session_id();
// GetSystemMetrics(SM_REMOTESESSION) for this process's session.
bool is_remote_session();
// LockWorkStation in this process's session: 5 when the session refuses, 2 when the own session is
// unknown or not in the table.
WinStatus lock_workstation();

// A primary token, as far as the model needs one: the session a process started with it runs in
// and the user it stands for (empty: the SYSTEM account).
struct SessionToken {
  std::uint32_t session = kNoSession;
  std::string user;
  std::shared_ptr<void> handle;  // Windows: the token itself (closed with its last copy)
};
// WTSQueryUserToken: 1008 unless the session exists, has a user and no "no_token".
WinResult<SessionToken> query_user_token(std::uint32_t session);
// The token of the session's sign-in process (winlogon.exe) found by a process walk: 2 when the
// session does not exist or has no sign-in process ("winlogon" false).
WinResult<SessionToken> sign_in_process_token(std::uint32_t session);
// This process's own token duplicated with its session id set to `session`.
SessionToken own_token_for_session(std::uint32_t session);

// A started process whose end is collected in the background, so it never lingers as a zombie.
class SessionProcess {
 public:
  static constexpr std::uint32_t kStillActive = 259;
  pid_t pid() const { return pid_; }
  // GetExitCodeProcess: 259 while it runs, then its exit code (128 + signal after a signal).
  std::uint32_t exit_code() const { return state_->load(); }

 private:
  friend WinResult<SessionProcess> create_process_as_user(const SessionToken&, const std::filesystem::path&,
                                                          const std::vector<std::string>&);
  pid_t pid_ = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> state_;
};

// CreateProcessAsUser on the session's desktop: the caller's environment without the service
// manager's channel, plus the session's DISPLAY, XAUTHORITY and QUILLMERE_SESSION_ID. 2 when the
// program cannot be started, 1008 when the token's session is not in the table.
WinResult<SessionProcess> create_process_as_user(const SessionToken& token, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// The uid that plays SYSTEM (LocalSystem, S-1-5-18): the owner of the service manager's folder,
// else 0.
unsigned system_account_uid();
// Whether this process runs as that account (its effective uid).
bool is_local_system();

}  // namespace platform::wts
