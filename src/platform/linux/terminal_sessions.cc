#include "platform/terminal_sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/thread_start.h"
#include "core/json_record.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/service_manager_protocol.h"

template <>
struct core::json::Record<platform::wts::SessionInfo> {
  using S = platform::wts::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{
      required("id", &S::id),           field("state", &S::state),       field("user", &S::user),
      field("display", &S::display),    field("xauthority", &S::xauthority), field("remote", &S::remote),
      field("winlogon", &S::winlogon),  field("locked", &S::locked),     field("lock_refused", &S::lock_refused),
      field("no_token", &S::no_token)};
};

template <>
struct core::json::Record<platform::wts::SessionTable> {
  using S = platform::wts::SessionTable;
  static constexpr std::string_view name = "SessionTable";
  static constexpr auto fields = std::tuple{field("console", &S::console), field("sessions", &S::sessions)};
};

namespace platform::wts {
namespace {

std::filesystem::path lock_path() { return sessions_file().string() + ".lock"; }

std::optional<SessionTable> read_unlocked() {
  auto text = read_file(sessions_file());
  if (!text) return std::nullopt;
  auto table = core::json::parse<SessionTable>(*text);
  if (!table) return std::nullopt;
  return std::move(table).value();
}

WinStatus write_unlocked(const SessionTable& table) {
  auto written = write_file_atomic(sessions_file(), core::json::to_json(table, true), 0644);
  return written ? WinStatus() : WinStatus::failure(winerr::kAccessDenied);
}

SessionInfo* find(SessionTable& table, std::uint32_t id) {
  auto it = std::find_if(table.sessions.begin(), table.sessions.end(), [&](const SessionInfo& s) { return s.id == id; });
  return it == table.sessions.end() ? nullptr : &*it;
}

std::optional<SessionInfo> find_session(std::uint32_t id) {
  auto table = read_session_table();
  if (!table) return std::nullopt;
  if (auto* s = find(*table, id)) return *s;
  return std::nullopt;
}

// Moves `session` to the console of the locked table.
WinStatus attach(SessionTable& table, std::uint32_t session) {
  auto* target = find(table, session);
  if (target == nullptr) return WinStatus::failure(winerr::kFileNotFound);
  target->state = kActive;
  if (table.console && *table.console != session) {
    const std::uint32_t old = *table.console;
    auto* previous = find(table, old);
    if (previous != nullptr && previous->user.empty()) {
      std::erase_if(table.sessions, [&](const SessionInfo& s) { return s.id == old; });
    } else if (previous != nullptr) {
      previous->state = kDisconnected;
    }
  }
  table.console = session;
  return write_unlocked(table);
}

}  // namespace

std::filesystem::path sessions_file() {
  if (auto file = env_text("QUILLMERE_SESSIONS_FILE"); file && !file->empty()) return *file;
  return "/var/lib/quillmere/sessions.json";
}

std::optional<SessionTable> read_session_table() {
  FileLock lock(lock_path());
  return read_unlocked();
}

WinStatus write_session_table(const SessionTable& table) {
  FileLock lock(lock_path());
  return write_unlocked(table);
}

std::optional<std::vector<SessionInfo>> enumerate_sessions() {
  auto table = read_session_table();
  if (!table) return std::nullopt;
  return std::move(table->sessions);
}

std::uint32_t active_console_session_id() {
  auto table = read_session_table();
  return table && table->console ? *table->console : kNoSession;
}

std::optional<std::string> session_user_name(std::uint32_t session) {
  auto s = find_session(session);
  if (!s) return std::nullopt;
  return s->user;
}

WinStatus connect_session(std::uint32_t session, std::uint32_t target) {
  FileLock lock(lock_path());
  auto table = read_unlocked();
  if (!table) return WinStatus::failure(winerr::kFileNotFound);
  if (!table->console || *table->console != target) return WinStatus::failure(winerr::kInvalidParameter);
  return attach(*table, session);
}

WinStatus connect_session_to_console(std::uint32_t session) {
  FileLock lock(lock_path());
  auto table = read_unlocked();
  if (!table) return WinStatus::failure(winerr::kFileNotFound);
  return attach(*table, session);
}

std::optional<std::uint32_t> current_session_id() {
  auto text = env_text("QUILLMERE_SESSION_ID");
  if (!text || text->empty() || text->size() > 10 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto value = std::stoull(*text);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_remote_session() {
  auto own = current_session_id();
  if (!own) return false;
  auto s = find_session(*own);
  return s && s->remote;
}

WinStatus lock_workstation() {
  auto own = current_session_id();
  if (!own) return WinStatus::failure(winerr::kFileNotFound);
  FileLock lock(lock_path());
  auto table = read_unlocked();
  if (!table) return WinStatus::failure(winerr::kFileNotFound);
  auto* s = find(*table, *own);
  if (s == nullptr) return WinStatus::failure(winerr::kFileNotFound);
  if (s->lock_refused) return WinStatus::failure(winerr::kAccessDenied);
  s->locked = true;
  return write_unlocked(*table);
}

WinResult<SessionToken> query_user_token(std::uint32_t session) {
  auto s = find_session(session);
  if (!s || s->user.empty() || s->no_token) return WinResult<SessionToken>::failure(winerr::kNoToken);
  return SessionToken{session, s->user, {}};
}

WinResult<SessionToken> sign_in_process_token(std::uint32_t session) {
  auto s = find_session(session);
  if (!s || !s->winlogon) return WinResult<SessionToken>::failure(winerr::kFileNotFound);
  return SessionToken{session, "", {}};
}

SessionToken own_token_for_session(std::uint32_t session) { return SessionToken{session, "", {}}; }

WinResult<SessionProcess> create_process_as_user(const SessionToken& token, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  auto s = find_session(token.session);
  if (!s) return WinResult<SessionProcess>::failure(winerr::kNoToken);
  SpawnOptions options;
  options.env[scm::kChannelVariable] = std::nullopt;
  options.env["DISPLAY"] = s->display.empty() ? std::nullopt : std::optional<std::string>(s->display);
  options.env["XAUTHORITY"] = s->xauthority.empty() ? std::nullopt : std::optional<std::string>(s->xauthority);
  options.env["QUILLMERE_SESSION_ID"] = std::to_string(token.session);
  auto pid = spawn_process(program, args, options);
  if (!pid) return WinResult<SessionProcess>::failure(winerr::kFileNotFound);
  SessionProcess p;
  p.pid_ = *pid;
  p.state_ = std::make_shared<std::atomic<std::uint32_t>>(SessionProcess::kStillActive);
  (void)core::start_detached([pid = *pid, state = p.state_] {
    auto code = wait_process(pid);
    state->store(code ? static_cast<std::uint32_t>(*code) : 1u);
  });
  return p;
}

unsigned system_account_uid() {
  struct stat st;
  if (::stat(scm::manager_dir().c_str(), &st) == 0) return st.st_uid;
  return 0;
}

bool is_local_system() { return ::geteuid() == system_account_uid(); }

}  // namespace platform::wts
