#include "platform/service_manager.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <tlhelp32.h>

#include <mutex>

#include "core/unicode.h"

namespace platform::scm {
namespace {

// Service control handles, closed when dropped.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) ::CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// Each call opens the manager and the service afresh, as the Linux client sends one request a
// call: a handle never outlives what it was opened for.
template <typename T, typename F>
WinResult<T> with_service(const std::string& name, std::uint32_t access, F&& f) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return WinResult<T>::failure(::GetLastError());
  ScHandle service(::OpenServiceW(manager.h, win::wide(name).c_str(), access));
  if (!service) return WinResult<T>::failure(::GetLastError());
  return f(service.h);
}

WinStatus status_of(const WinResult<bool>& r) { return r ? WinStatus() : WinStatus::failure(r.code()); }

ServiceStatus status_from(const SERVICE_STATUS_PROCESS& s) {
  return ServiceStatus{s.dwServiceType,     s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId};
}

// The account as the manager names it: LocalSystem is the default, null in the calls.
const wchar_t* account_or_null(const std::wstring& account) {
  return account.empty() || account == L"LocalSystem" ? nullptr : account.c_str();
}

template <typename Info>
WinResult<std::vector<BYTE>> query_config2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(Info)));
  if (!::QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
    return WinResult<std::vector<BYTE>>::failure(::GetLastError());
  return buffer;
}

}  // namespace

std::filesystem::path manager_dir() { return {}; }

WinResult<ManagerHandle> ManagerHandle::open(std::uint32_t access) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return WinResult<ManagerHandle>::failure(::GetLastError());
  return ManagerHandle({}, access);
}

WinResult<ServiceHandle> ManagerHandle::create_service(std::string_view name, const ServiceConfig& config,
                                                       std::uint32_t access) const {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access_));
  if (!manager) return WinResult<ServiceHandle>::failure(::GetLastError());
  const std::wstring account = win::wide(config.account);
  ScHandle service(::CreateServiceW(manager.h, win::wide(name).c_str(), win::wide(config.display_name).c_str(),
                                    access, config.service_type, config.start_type, config.error_control,
                                    win::wide(config.binary_path).c_str(), nullptr, nullptr, nullptr,
                                    account_or_null(account), nullptr));
  if (!service) return WinResult<ServiceHandle>::failure(::GetLastError());
  return ServiceHandle({}, std::string(name), access);
}

WinResult<ServiceHandle> ManagerHandle::open_service(std::string_view name, std::uint32_t access) const {
  return with_service<ServiceHandle>(std::string(name), access,
                                     [&](SC_HANDLE) { return ServiceHandle({}, std::string(name), access); });
}

WinStatus ServiceHandle::start(const std::vector<std::string>& args) const {
  return status_of(with_service<bool>(name_, access_, [&](SC_HANDLE s) -> WinResult<bool> {
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(win::wide(a));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wide) argv.push_back(w.c_str());
    if (!::StartServiceW(s, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
      return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

WinResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
  return with_service<ServiceStatus>(name_, access_ | SERVICE_QUERY_STATUS, [&](SC_HANDLE s) -> WinResult<ServiceStatus> {
    SERVICE_STATUS status{};
    if (!::ControlService(s, control, &status)) return WinResult<ServiceStatus>::failure(::GetLastError());
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&full), sizeof full, &needed))
      return status_from(full);
    return ServiceStatus{status.dwServiceType, status.dwCurrentState, status.dwControlsAccepted,
                         status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwCheckPoint,
                         status.dwWaitHint, 0};
  });
}

WinResult<ServiceStatus> ServiceHandle::query_status() const {
  return with_service<ServiceStatus>(name_, access_, [](SC_HANDLE s) -> WinResult<ServiceStatus> {
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&full), sizeof full, &needed))
      return WinResult<ServiceStatus>::failure(::GetLastError());
    return status_from(full);
  });
}

WinResult<ServiceConfig> ServiceHandle::query_config() const {
  return with_service<ServiceConfig>(name_, access_, [](SC_HANDLE s) -> WinResult<ServiceConfig> {
    DWORD needed = 0;
    ::QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(s, c, static_cast<DWORD>(buffer.size()), &needed))
      return WinResult<ServiceConfig>::failure(::GetLastError());
    const auto text = [](const wchar_t* t) { return t ? win::narrow(t) : std::string(); };
    return ServiceConfig{c->dwServiceType, c->dwStartType, c->dwErrorControl, text(c->lpBinaryPathName),
                         text(c->lpDisplayName), text(c->lpServiceStartName)};
  });
}

WinStatus ServiceHandle::change_config(const ServiceConfig& config) const {
  return status_of(with_service<bool>(name_, access_, [&](SC_HANDLE s) -> WinResult<bool> {
    if (!::ChangeServiceConfigW(s, config.service_type, config.start_type, config.error_control,
                                win::wide(config.binary_path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                win::wide(config.display_name).c_str()))
      return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

WinResult<std::string> ServiceHandle::query_description() const {
  return with_service<std::string>(name_, access_, [](SC_HANDLE s) -> WinResult<std::string> {
    auto buffer = query_config2<SERVICE_DESCRIPTIONW>(s, SERVICE_CONFIG_DESCRIPTION);
    if (!buffer) return WinResult<std::string>::failure(buffer.code());
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer->data());
    return d->lpDescription ? win::narrow(d->lpDescription) : std::string();
  });
}

WinStatus ServiceHandle::set_description(std::string_view text) const {
  return status_of(with_service<bool>(name_, access_, [&](SC_HANDLE s) -> WinResult<bool> {
    std::wstring wide = win::wide(text);
    SERVICE_DESCRIPTIONW d{wide.data()};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

WinResult<FailureActions> ServiceHandle::query_failure_actions() const {
  return with_service<FailureActions>(name_, access_, [](SC_HANDLE s) -> WinResult<FailureActions> {
    auto buffer = query_config2<SERVICE_FAILURE_ACTIONSW>(s, SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!buffer) return WinResult<FailureActions>::failure(buffer.code());
    const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer->data());
    FailureActions out;
    out.reset_period_s = f->dwResetPeriod;
    if (f->lpRebootMsg) out.reboot_message = win::narrow(f->lpRebootMsg);
    if (f->lpCommand) out.command = win::narrow(f->lpCommand);
    for (DWORD i = 0; i < f->cActions; ++i)
      out.actions.push_back(FailureAction{static_cast<std::uint32_t>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay});
    return out;
  });
}

WinStatus ServiceHandle::set_failure_actions(const FailureActions& actions) const {
  return status_of(with_service<bool>(name_, access_, [&](SC_HANDLE s) -> WinResult<bool> {
    std::wstring reboot = win::wide(actions.reboot_message), command = win::wide(actions.command);
    std::vector<SC_ACTION> list;
    for (const auto& a : actions.actions) list.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
    SERVICE_FAILURE_ACTIONSW f{actions.reset_period_s, reboot.data(), command.data(), static_cast<DWORD>(list.size()),
                               list.empty() ? nullptr : list.data()};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &f)) return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

WinResult<bool> ServiceHandle::query_failure_actions_flag() const {
  return with_service<bool>(name_, access_, [](SC_HANDLE s) -> WinResult<bool> {
    auto buffer = query_config2<SERVICE_FAILURE_ACTIONS_FLAG>(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    if (!buffer) return WinResult<bool>::failure(buffer.code());
    return reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer->data())->fFailureActionsOnNonCrashFailures != 0;
  });
}

WinStatus ServiceHandle::set_failure_actions_flag(bool on) const {
  return status_of(with_service<bool>(name_, access_, [&](SC_HANDLE s) -> WinResult<bool> {
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    if (!::ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
      return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

WinStatus ServiceHandle::delete_service() const {
  return status_of(with_service<bool>(name_, access_, [](SC_HANDLE s) -> WinResult<bool> {
    if (!::DeleteService(s)) return WinResult<bool>::failure(::GetLastError());
    return true;
  }));
}

// ---- the service process ------------------------------------------------------------------

namespace {

struct Dispatcher {
  std::mutex mu;
  std::wstring name;        // guarded by mu
  ServiceMainFn service_main;  // set before the dispatcher starts
  ControlHandlerFn handler;    // guarded by mu
  SERVICE_STATUS_HANDLE status = nullptr;  // guarded by mu
  bool started = false;                    // guarded by mu
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: service threads may outlive main
  return *d;
}

DWORD WINAPI handler_entry(DWORD control, DWORD, void*, void*) {
  ControlHandlerFn handler;
  {
    std::lock_guard lock(dispatcher().mu);
    handler = dispatcher().handler;
  }
  return handler ? handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main_entry(DWORD argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));
  {
    std::lock_guard lock(dispatcher().mu);
    dispatcher().started = true;
  }
  dispatcher().service_main(args);
}

// The parent process's program name, lower case.
std::string parent_program() {
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    if (parent != 0 && entry.th32ProcessID == parent) return core::ascii_lower(win::narrow(entry.szExeFile));
  return {};
}

}  // namespace

// The manager's own process (services.exe) starts every service program.
bool started_by_service_manager() {
  static const bool started = parent_program() == "services.exe";
  return started;
}

WinStatus start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) {
  // Outside the manager the system's call would wait before it fails.
  if (!started_by_service_manager()) return WinStatus::failure(winerr::kFailedServiceControllerConnect);
  auto& d = dispatcher();
  {
    std::lock_guard lock(d.mu);
    d.name = win::wide(name);
    d.service_main = std::move(service_main);
  }
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), service_main_entry}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return WinStatus::failure(::GetLastError());
  return {};
}

WinResult<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (!d.started) return WinResult<StatusHandle>::failure(winerr::kFailedServiceControllerConnect);
  if (win::wide(name) != d.name) return WinResult<StatusHandle>::failure(winerr::kServiceDoesNotExist);
  d.handler = std::move(handler);
  d.status = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), handler_entry, nullptr);
  if (!d.status) return WinResult<StatusHandle>::failure(::GetLastError());
  return StatusHandle{1};
}

WinStatus set_service_status(StatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS_HANDLE target = nullptr;
  {
    std::lock_guard lock(dispatcher().mu);
    target = dispatcher().status;
  }
  if (!handle || !target) return WinStatus::failure(winerr::kInvalidHandle);
  SERVICE_STATUS s{status.service_type,     status.current_state,
                   status.controls_accepted, status.win32_exit_code,
                   status.service_specific_exit_code, status.check_point,
                   status.wait_hint};
  if (!::SetServiceStatus(target, &s)) return WinStatus::failure(::GetLastError());
  return {};
}

}  // namespace platform::scm
