#include "platform/terminal_sessions.h"

#include "core/thread_start.h"
#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <thread>

#include "core/unicode.h"
#include "platform/win/security.h"

namespace platform::wts {
namespace {

std::optional<std::string> session_text(std::uint32_t session, WTS_INFO_CLASS what) {
  wchar_t* text = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes)) return std::nullopt;
  std::string out = text ? win::narrow(text) : std::string();
  ::WTSFreeMemory(text);
  return out;
}

bool session_is_remote(std::uint32_t session) {
  USHORT* protocol = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSClientProtocolType,
                                     reinterpret_cast<wchar_t**>(&protocol), &bytes))
    return false;
  const bool remote = protocol && *protocol == 2;  // WTS_PROTOCOL_TYPE_RDP
  ::WTSFreeMemory(protocol);
  return remote;
}

std::shared_ptr<void> token_holder(HANDLE token) {
  return std::shared_ptr<void>(token, [](void* h) { ::CloseHandle(h); });
}

// A primary token made from `token` (any kind), for starting processes.
HANDLE primary_copy(HANDLE token) {
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary))
    return nullptr;
  return primary;
}

}  // namespace

// The sessions are the system's own: there is no table to keep.
std::filesystem::path sessions_file() { return {}; }

std::optional<SessionTable> read_session_table() {
  auto sessions = enumerate_sessions();
  if (!sessions) return std::nullopt;
  SessionTable table;
  const std::uint32_t console = active_console_session_id();
  if (console != kNoSession) table.console = console;
  table.sessions = std::move(*sessions);
  return table;
}

WinStatus write_session_table(const SessionTable&) { return WinStatus::failure(winerr::kCallNotImplemented); }

std::optional<std::vector<SessionInfo>> enumerate_sessions() {
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return std::nullopt;
  std::vector<SessionInfo> out;
  for (DWORD i = 0; i < count; ++i) {
    SessionInfo s;
    s.id = list[i].SessionId;
    s.state = static_cast<std::uint32_t>(list[i].State);
    s.user = session_text(s.id, WTSUserName).value_or("");
    s.remote = session_is_remote(s.id);
    out.push_back(std::move(s));
  }
  ::WTSFreeMemory(list);
  return out;
}

std::uint32_t active_console_session_id() { return ::WTSGetActiveConsoleSessionId(); }

std::optional<std::string> session_user_name(std::uint32_t session) { return session_text(session, WTSUserName); }

WinStatus connect_session(std::uint32_t session, std::uint32_t target) {
  if (!::WTSConnectSessionW(session, target, const_cast<wchar_t*>(L""), FALSE))
    return WinStatus::failure(::GetLastError());
  return {};
}

WinStatus connect_session_to_console(std::uint32_t session) {
  return connect_session(session, active_console_session_id());
}

std::optional<std::uint32_t> current_session_id() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

bool is_remote_session() { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; }

WinStatus lock_workstation() {
  if (!::LockWorkStation()) return WinStatus::failure(::GetLastError());
  return {};
}

WinResult<SessionToken> query_user_token(std::uint32_t session) {
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session, &token)) return WinResult<SessionToken>::failure(::GetLastError());
  return SessionToken{session, session_user_name(session).value_or(""), token_holder(token)};
}

WinResult<SessionToken> sign_in_process_token(std::uint32_t session) {
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return WinResult<SessionToken>::failure(::GetLastError());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    DWORD in_session = 0;
    if (core::ascii_lower(win::narrow(entry.szExeFile)) != "winlogon.exe" ||
        !::ProcessIdToSessionId(entry.th32ProcessID, &in_session) || in_session != session)
      continue;
    win::Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID));
    HANDLE token = nullptr;
    if (!process || !::OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &token))
      return WinResult<SessionToken>::failure(::GetLastError());
    win::Handle owned(token);
    HANDLE primary = primary_copy(token);
    if (!primary) return WinResult<SessionToken>::failure(::GetLastError());
    return SessionToken{session, "", token_holder(primary)};
  }
  return WinResult<SessionToken>::failure(winerr::kFileNotFound);
}

SessionToken own_token_for_session(std::uint32_t session) {
  SessionToken t{session, "", {}};
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return t;
  win::Handle owned(token);
  if (HANDLE primary = primary_copy(token)) {
    DWORD id = session;
    ::SetTokenInformation(primary, TokenSessionId, &id, sizeof id);  // needs the system's privilege
    t.handle = token_holder(primary);
  }
  return t;
}

WinResult<SessionProcess> create_process_as_user(const SessionToken& token, const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  using R = WinResult<SessionProcess>;
  if (!token.handle) return R::failure(winerr::kNoToken);
  const HANDLE t = token.handle.get();
  void* environment = nullptr;
  ::CreateEnvironmentBlock(&environment, t, FALSE);
  std::wstring line = win::command_line(program, args);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.lpDesktop = desktop.data();
  PROCESS_INFORMATION info{};
  const BOOL made = ::CreateProcessAsUserW(t, win::wide_path(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                                           CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &start, &info);
  const DWORD err = ::GetLastError();
  if (environment) ::DestroyEnvironmentBlock(environment);
  if (!made) return R::failure(err);
  ::CloseHandle(info.hThread);
  SessionProcess p;
  p.pid_ = static_cast<pid_t>(info.dwProcessId);
  p.state_ = std::make_shared<std::atomic<std::uint32_t>>(SessionProcess::kStillActive);
  (void)core::start_detached([process = info.hProcess, state = p.state_] {
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    state->store(code);
  });
  return p;
}

// The system account is a SID, not a number, on Windows.
unsigned system_account_uid() { return 0; }

bool is_local_system() { return win::current_user_sid() == "S-1-5-18"; }

}  // namespace platform::wts
