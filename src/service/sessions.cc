#include "service/sessions.h"

#include "core/unicode.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace service {
namespace wts = platform::wts;

namespace {

const SessionEntry* find_entry(const std::vector<SessionEntry>& sessions, std::uint32_t id) {
  for (const auto& s : sessions)
    if (s.id == id) return &s;
  return nullptr;
}

std::string user_of(const std::vector<SessionEntry>& sessions, std::uint32_t id) {
  const SessionEntry* e = find_entry(sessions, id);
  return e ? e->user_name : std::string();
}

// The running program's path, which the helpers are started from.
std::optional<std::filesystem::path> own_program() {
  const auto& program = platform::program_path();
  if (program.empty()) return std::nullopt;
  return program;
}

}  // namespace

std::uint32_t shown_session(const std::vector<SessionEntry>& sessions, std::uint32_t console) {
  if (const SessionEntry* c = find_entry(sessions, console); c && !c->user_name.empty()) return console;
  for (const auto& s : sessions)
    if (s.id != console && s.state == wts::kActive && !s.user_name.empty()) return s.id;
  return console;
}

std::optional<std::uint32_t> find_disconnected_user_session(const std::vector<SessionEntry>& sessions,
                                                            std::uint32_t console) {
  for (const auto& s : sessions)
    if (s.id != console && s.state == wts::kActive && !s.user_name.empty()) return std::nullopt;
  const std::string console_user = core::ascii_lower(user_of(sessions, console));
  for (const auto& s : sessions) {
    if (s.id == console || s.state != wts::kDisconnected || s.user_name.empty()) continue;
    if (console_user.empty() || core::ascii_lower(s.user_name) == console_user) return s.id;
  }
  return std::nullopt;
}

std::string shown_session_text(const std::vector<SessionEntry>& sessions, std::uint32_t console,
                               std::uint32_t shown) {
  if (shown != console && shown != kNoSession)
    return "원격 데스크톱(mstsc) 세션 " + std::to_string(shown) + " · 사용자 '" + user_of(sessions, shown) +
           "' · mstsc와 함께 보기";
  if (console == kNoSession) return "콘솔 세션 없음";
  const std::string user = user_of(sessions, console);
  if (!user.empty()) return "콘솔 세션 " + std::to_string(console) + " · 사용자 '" + user + "'";
  return "콘솔 세션 " + std::to_string(console) + " · 로그인 화면";
}

std::string log_user_change(const SessionUser& previous, const SessionUser& current) {
  auto name = [](const std::string& n) { return n.empty() ? std::string("(로그인 화면)") : n; };
  return "hosting: User changed ('" + name(previous.user_name) + "'[" + std::to_string(previous.session_id) +
         "] -> '" + name(current.user_name) + "'[" + std::to_string(current.session_id) + "])";
}

std::string session_label(std::uint32_t session, std::uint32_t console) {
  if (session == console) return "콘솔 세션";
  return "원격 데스크톱(mstsc) 세션 " + std::to_string(session);
}

std::vector<SessionEntry> list_sessions() {
  std::vector<SessionEntry> out;
  auto sessions = wts::enumerate_sessions();
  if (!sessions) return out;
  for (const auto& s : *sessions)
    out.push_back(SessionEntry{s.id, s.state, wts::session_user_name(s.id).value_or("")});
  return out;
}

std::uint32_t console_session_id() { return wts::active_console_session_id(); }

std::uint32_t active_user_session() {
  auto sessions = list_sessions();
  return shown_session(sessions, console_session_id());
}

std::optional<SessionUser> active_session_user() {
  auto sessions = wts::enumerate_sessions();
  if (!sessions) return std::nullopt;
  for (const auto& s : *sessions)
    if (s.state == wts::kActive) return SessionUser{wts::session_user_name(s.id).value_or(""), s.id};
  return std::nullopt;
}

std::optional<std::string> attach_console_session(std::uint32_t n) {
  const std::uint32_t console = console_session_id();
  // A failed direct move falls through to the console tool, as a missing console does.
  if (console != kNoSession && wts::connect_session(n, console)) return std::nullopt;
  auto run = platform::run_capture_outputs(platform::resolve_console_program("tscon.exe"),
                                           {std::to_string(n), "/dest:console"});
  if (!run) return run.error().message;
  if (run->exit_code != 0)
    return "tscon 종료 코드 Some(" + std::to_string(run->exit_code) + ") " +
           std::string(core::trim_white_space(platform::console_output_text(run->errors)));
  return std::nullopt;
}

std::timed_mutex& helper_creation_lock() {
  static std::timed_mutex lock;
  return lock;
}

std::optional<std::string> start_lock_helper(std::uint32_t n) {
  auto token = wts::query_user_token(n);
  if (!token) return "세션 " + std::to_string(n) + " 의 사용자 토큰을 얻지 못했습니다 (오류 " + std::to_string(token.code()) + ")";
  auto program = own_program();
  if (!program) return platform::win_error_text(2);
  std::lock_guard creating(helper_creation_lock());
  auto started = wts::create_process_as_user(*token, *program, {"--lock-session"});
  if (!started) return "잠금 도우미를 실행하지 못했습니다 (오류 " + std::to_string(started.code()) + ")";
  return std::nullopt;
}

HelperStart start_in_session(std::uint32_t n) {
  if (n == kNoSession) return {std::nullopt, "화면을 보여 줄 세션이 없습니다"};
  auto token = wts::sign_in_process_token(n);
  wts::SessionToken chosen = token ? *token : wts::own_token_for_session(n);
  auto program = own_program();
  if (!program) return {std::nullopt, platform::win_error_text(2)};
  std::lock_guard creating(helper_creation_lock());
  auto started = wts::create_process_as_user(chosen, *program, {"--host-session"});
  if (!started) return {std::nullopt, "CreateProcessAsUser 실패 (오류 " + std::to_string(started.code()) + ")"};
  auto process = *started;
  return {StartedHelper{static_cast<std::uint32_t>(process.pid()), process}, {}};
}

int lock_session_command() { return wts::lock_workstation() ? 0 : 1; }

}  // namespace service
