// The Windows service control manager, as the node service and its installer use it.
//
// Linux has no counterpart with the Windows semantics (a dispatcher in the service process, Win32
// exit codes, interrogate, failure actions with their flag, delete pending until stopped), so the
// manager is a model: the daemon quillmere-scmd (src/winmodel) owns the service records and starts
// the services as its children. This header is both of its client sides:
//
// - Manager clients (installer, window, status report): ManagerHandle and ServiceHandle, shaped
//   like OpenSCManager / OpenService / CreateService / StartService / ControlService / ... Each call
//   is one request over the daemon's socket `scm.sock` in manager_dir(). No daemon gives 1722 when
//   the manager is opened. The daemon decides rights by the caller's uid: its own owner (root on a
//   real machine) is Administrators and SYSTEM; any other user may only connect and query a
//   service's status, everything else answers 5.
// - The service process: start_service_ctrl_dispatcher, register_service_ctrl_handler and
//   set_service_status, over the channel socket the daemon hands its child (named by the variable
//   QUILLMERE_SCM_CHANNEL). Without that channel the dispatcher fails with 1063, as on Windows when
//   the program is started from a command prompt.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace platform::scm {

// Access rights.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Service type, start type and error control.
inline constexpr std::uint32_t kWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kDemandStart = 3;
inline constexpr std::uint32_t kDisabled = 4;
inline constexpr std::uint32_t kErrorNormal = 1;

// States.
inline constexpr std::uint32_t kStopped = 1;
inline constexpr std::uint32_t kStartPending = 2;
inline constexpr std::uint32_t kStopPending = 3;
inline constexpr std::uint32_t kRunning = 4;
inline constexpr std::uint32_t kContinuePending = 5;
inline constexpr std::uint32_t kPausePending = 6;
inline constexpr std::uint32_t kPaused = 7;

// Controls and the bits of controls_accepted.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptPauseContinue = 2;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// Failure action types.
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;
inline constexpr std::uint32_t kActionReboot = 2;
inline constexpr std::uint32_t kActionRunCommand = 3;

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  std::uint32_t service_type = kWin32OwnProcess;
  std::uint32_t current_state = kStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;  // filled in by the manager; ignored in set_service_status
  bool operator==(const ServiceStatus&) const = default;
};

// QUERY_SERVICE_CONFIG, the parts the model keeps. The command line follows the Windows rules:
// the program path (in double quotes when it holds blanks), then its arguments.
struct ServiceConfig {
  std::uint32_t service_type = kWin32OwnProcess;
  std::uint32_t start_type = kDemandStart;
  std::uint32_t error_control = kErrorNormal;
  std::string binary_path;
  std::string display_name;
  std::string account = "LocalSystem";
  bool operator==(const ServiceConfig&) const = default;
};

struct FailureAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

// SERVICE_FAILURE_ACTIONS: after the n-th failure in a row the n-th action runs (the last one
// repeats); the count goes back to 0 when reset_period_s seconds pass without a failure.
struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::string reboot_message;
  std::string command;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// The daemon's folder: QUILLMERE_SCM_DIR when set, else /var/lib/quillmere/scm.
std::filesystem::path manager_dir();

class ServiceHandle;

// An open manager. Handles hold no connection: each call is one request to the daemon.
class ManagerHandle {
 public:
  // OpenSCManager on the local machine: 1722 without a daemon, 5 for rights the caller lacks.
  static WinResult<ManagerHandle> open(std::uint32_t access);

  // CreateService: 1073 when the name exists, 1072 while a service of that name is deleted.
  WinResult<ServiceHandle> create_service(std::string_view name, const ServiceConfig& config,
                                          std::uint32_t access) const;
  // OpenService: 1060 when there is no such service.
  WinResult<ServiceHandle> open_service(std::string_view name, std::uint32_t access) const;

  std::uint32_t access() const { return access_; }

 private:
  ManagerHandle(std::filesystem::path dir, std::uint32_t access) : dir_(std::move(dir)), access_(access) {}
  std::filesystem::path dir_;
  std::uint32_t access_;
};

class ServiceHandle {
 public:
  // StartService: returns once the service's dispatcher has connected (1053 after 30 s without
  // one, 2 when the program cannot be started, 1056 when it runs, 1058 when disabled).
  WinStatus start(const std::vector<std::string>& args = {}) const;
  // ControlService: the status after the service's handler answered (1062 when it is not
  // running, 1052 when it does not accept the control, else the handler's non-zero answer).
  WinResult<ServiceStatus> control(std::uint32_t control) const;
  // QueryServiceStatusEx. The state is what the service last reported (STOPPED once it ended).
  WinResult<ServiceStatus> query_status() const;
  WinResult<ServiceConfig> query_config() const;
  // ChangeServiceConfig of type, start type, error control, command line and display name; the
  // account stays.
  WinStatus change_config(const ServiceConfig& config) const;
  WinResult<std::string> query_description() const;
  WinStatus set_description(std::string_view text) const;
  WinResult<FailureActions> query_failure_actions() const;
  WinStatus set_failure_actions(const FailureActions& actions) const;
  // The failure-actions flag: failures include a stop with a non-zero Win32 exit code.
  WinResult<bool> query_failure_actions_flag() const;
  WinStatus set_failure_actions_flag(bool on) const;
  // DeleteService: gone at once when stopped, else when it stops (1072 for a second delete).
  WinStatus delete_service() const;

  const std::string& name() const { return name_; }

 private:
  friend class ManagerHandle;
  ServiceHandle(std::filesystem::path dir, std::string name, std::uint32_t access)
      : dir_(std::move(dir)), name_(std::move(name)), access_(access) {}
  std::filesystem::path dir_;
  std::string name_;
  std::uint32_t access_;
};

// ---- the service process --------------------------------------------------------------------

// True when the manager started this process: its channel was handed over. Answers the same
// before and after the dispatcher took the channel (the crash guard asks before).
bool started_by_service_manager();

using ServiceMainFn = std::function<void(const std::vector<std::string>& args)>;
// Called on the thread that called start_service_ctrl_dispatcher, one control at a time; the
// answer goes back to the ControlService caller (0 = done).
using ControlHandlerFn = std::function<std::uint32_t(std::uint32_t control)>;

// StartServiceCtrlDispatcher for one service of this process. Takes the channel (the variable is
// removed from the environment and the socket from every later child), runs `service_main` on a
// new thread when the manager starts the service, and serves controls on the calling thread until
// the service reports STOPPED. 1063 without a channel.
WinStatus start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main);

// RegisterServiceCtrlHandlerEx: valid only inside a service started by the dispatcher.
struct StatusHandle {
  std::uint32_t value = 0;
  explicit operator bool() const { return value != 0; }
};
WinResult<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler);

// SetServiceStatus. Reporting STOPPED ends the dispatcher.
WinStatus set_service_status(StatusHandle handle, const ServiceStatus& status);

}  // namespace platform::scm
