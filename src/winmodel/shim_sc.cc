// sc.exe on the service-manager model.
#include <cstdio>
#include <string>

#include "core/unicode.h"
#include "platform/service_manager.h"
#include "winmodel/shim_tools.h"

namespace winmodel {
namespace {

namespace scm = platform::scm;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

int failed(std::ostream& out, std::string_view function, std::uint32_t code) {
  out << "[SC] " << function << " FAILED " << code << ":\n\n" << platform::win_error_text(code) << "\n\n";
  return static_cast<int>(code);
}

const char* state_name(std::uint32_t s) {
  switch (s) {
    case scm::kStopped: return "STOPPED";
    case scm::kStartPending: return "START_PENDING";
    case scm::kStopPending: return "STOP_PENDING";
    case scm::kRunning: return "RUNNING";
    case scm::kContinuePending: return "CONTINUE_PENDING";
    case scm::kPausePending: return "PAUSE_PENDING";
    case scm::kPaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

const char* start_name(std::uint32_t s) {
  switch (s) {
    case scm::kAutoStart: return "AUTO_START";
    case scm::kDemandStart: return "DEMAND_START";
    case scm::kDisabled: return "DISABLED";
    default: return "UNKNOWN";
  }
}

void print_status(std::ostream& out, const std::string& name, const scm::ServiceStatus& s, bool ex) {
  out << "\nSERVICE_NAME: " << name << "\n";
  out << "        TYPE               : " << std::hex << s.service_type << std::dec << "  WIN32_OWN_PROCESS\n";
  out << "        STATE              : " << s.current_state << "  " << state_name(s.current_state) << "\n";
  out << "                                (" << ((s.controls_accepted & scm::kAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE")
      << ", " << ((s.controls_accepted & scm::kAcceptPauseContinue) ? "PAUSABLE" : "NOT_PAUSABLE") << ", "
      << ((s.controls_accepted & scm::kAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") << ")\n";
  out << "        WIN32_EXIT_CODE    : " << s.win32_exit_code << "  (" << hex(s.win32_exit_code) << ")\n";
  out << "        SERVICE_EXIT_CODE  : " << s.service_specific_exit_code << "  (" << hex(s.service_specific_exit_code)
      << ")\n";
  out << "        CHECKPOINT         : " << hex(s.check_point) << "\n";
  out << "        WAIT_HINT          : " << hex(s.wait_hint) << "\n";
  if (ex) {
    out << "        PID                : " << s.process_id << "\n";
    out << "        FLAGS              :\n";
  }
}

// The values of "option= value" pairs, as sc takes them (the option with its "=").
std::optional<std::string> pair_value(const std::vector<std::string>& args, std::string_view option) {
  return option_value(args, option);
}

std::uint32_t parse_start(std::string_view v) {
  if (core::ascii_iequals(v, "auto")) return scm::kAutoStart;
  if (core::ascii_iequals(v, "disabled")) return scm::kDisabled;
  return scm::kDemandStart;
}

}  // namespace

int sc_main(const std::vector<std::string>& all, std::ostream& out, std::ostream&) {
  std::vector<std::string> args = all;
  if (!args.empty() && args[0].starts_with("\\\\")) args.erase(args.begin());  // \\server: the local one
  if (args.size() < 2) {
    out << "DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
           "        Service Control Manager and services.\nUSAGE:\n        sc <server> [command] [service name] "
           "<option1> <option2>...\n";
    return args.empty() ? 0 : static_cast<int>(platform::winerr::kInvalidParameter);
  }
  const std::string command = core::ascii_lower(args[0]);
  const std::string& name = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  const bool query = command == "query" || command == "queryex" || command == "qc" || command == "qfailure" ||
                     command == "qdescription" || (command == "failureflag" && rest.empty());

  auto manager = scm::ManagerHandle::open(query ? scm::kManagerConnect : scm::kManagerAllAccess);
  if (!manager) return failed(out, "OpenSCManager", manager.code());

  if (command == "create") {
    scm::ServiceConfig config;
    config.binary_path = pair_value(rest, "binPath=").value_or("");
    config.display_name = pair_value(rest, "DisplayName=").value_or(name);
    config.start_type = parse_start(pair_value(rest, "start=").value_or("demand"));
    auto s = manager->create_service(name, config, scm::kServiceAllAccess);
    if (!s) return failed(out, "CreateService", s.code());
    out << "[SC] CreateService SUCCESS\n";
    return 0;
  }

  const std::uint32_t access = query ? (command == "query" || command == "queryex"
                                            ? scm::kServiceQueryStatus
                                            : scm::kServiceQueryConfig)
                                     : scm::kServiceAllAccess;
  auto service = manager->open_service(name, access);
  if (!service) return failed(out, "OpenService", service.code());
  const auto& s = *service;

  if (command == "query" || command == "queryex") {
    auto status = s.query_status();
    if (!status) return failed(out, "QueryServiceStatusEx", status.code());
    print_status(out, name, *status, command == "queryex");
    return 0;
  }
  if (command == "qc") {
    auto c = s.query_config();
    if (!c) return failed(out, "QueryServiceConfig", c.code());
    out << "[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: " << name << "\n"
        << "        TYPE               : " << std::hex << c->service_type << std::dec << "  WIN32_OWN_PROCESS\n"
        << "        START_TYPE         : " << c->start_type << "   " << start_name(c->start_type) << "\n"
        << "        ERROR_CONTROL      : " << c->error_control << "   NORMAL\n"
        << "        BINARY_PATH_NAME   : " << c->binary_path << "\n"
        << "        LOAD_ORDER_GROUP   :\n        TAG                : 0\n"
        << "        DISPLAY_NAME       : " << c->display_name << "\n"
        << "        DEPENDENCIES       :\n        SERVICE_START_NAME : " << c->account << "\n";
    return 0;
  }
  if (command == "qdescription") {
    auto d = s.query_description();
    if (!d) return failed(out, "QueryServiceConfig2", d.code());
    out << "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: " << name << "\nDESCRIPTION:  " << *d << "\n";
    return 0;
  }
  if (command == "qfailure") {
    auto f = s.query_failure_actions();
    if (!f) return failed(out, "QueryServiceConfig2", f.code());
    out << "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: " << name << "\n"
        << "        RESET_PERIOD (in seconds)    : " << f->reset_period_s << "\n"
        << "        REBOOT_MESSAGE               : " << f->reboot_message << "\n"
        << "        COMMAND_LINE                 : " << f->command << "\n";
    for (std::size_t i = 0; i < f->actions.size(); ++i) {
      const auto& a = f->actions[i];
      const char* kind = a.type == scm::kActionRestart  ? "RESTART"
                         : a.type == scm::kActionReboot ? "REBOOT"
                         : a.type == scm::kActionRunCommand ? "RUN PROCESS"
                                                             : "NONE";
      out << (i == 0 ? "        FAILURE_ACTIONS              : " : "                                       ") << kind
          << " -- Delay = " << a.delay_ms << " milliseconds.\n";
    }
    return 0;
  }
  if (command == "failureflag") {
    if (rest.empty()) {
      auto flag = s.query_failure_actions_flag();
      if (!flag) return failed(out, "QueryServiceConfig2", flag.code());
      out << "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: " << name
          << "\n        FAILURE_ACTIONS_ON_NONCRASH_FAILURES: " << (*flag ? "TRUE" : "FALSE") << "\n";
      return 0;
    }
    auto set = s.set_failure_actions_flag(rest[0] != "0");
    if (!set) return failed(out, "ChangeServiceConfig2", set.code());
    out << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "failure") {
    scm::FailureActions fa;
    fa.reset_period_s = static_cast<std::uint32_t>(std::strtoul(pair_value(rest, "reset=").value_or("0").c_str(), nullptr, 10));
    fa.command = pair_value(rest, "command=").value_or("");
    fa.reboot_message = pair_value(rest, "reboot=").value_or("");
    std::string list = pair_value(rest, "actions=").value_or("");
    for (std::size_t pos = 0; pos < list.size();) {
      auto slash = list.find('/', pos);
      auto kind = list.substr(pos, slash - pos);
      if (slash == std::string::npos) return failed(out, "ChangeServiceConfig2", platform::winerr::kInvalidParameter);
      auto end = list.find('/', slash + 1);
      auto delay = list.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
      scm::FailureAction a;
      a.type = kind == "restart" ? scm::kActionRestart
               : kind == "reboot" ? scm::kActionReboot
               : kind == "run"    ? scm::kActionRunCommand
                                  : scm::kActionNone;
      a.delay_ms = static_cast<std::uint32_t>(std::strtoul(delay.c_str(), nullptr, 10));
      fa.actions.push_back(a);
      pos = end == std::string::npos ? list.size() : end + 1;
    }
    auto set = s.set_failure_actions(fa);
    if (!set) return failed(out, "ChangeServiceConfig2", set.code());
    out << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "description") {
    std::string text;
    for (std::size_t i = 0; i < rest.size(); ++i) text += (i ? " " : "") + rest[i];
    auto set = s.set_description(text);
    if (!set) return failed(out, "ChangeServiceConfig2", set.code());
    out << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
  }
  if (command == "config") {
    auto c = s.query_config();
    if (!c) return failed(out, "QueryServiceConfig", c.code());
    scm::ServiceConfig next = *c;
    if (auto v = pair_value(rest, "binPath=")) next.binary_path = *v;
    if (auto v = pair_value(rest, "DisplayName=")) next.display_name = *v;
    if (auto v = pair_value(rest, "start=")) next.start_type = parse_start(*v);
    auto set = s.change_config(next);
    if (!set) return failed(out, "ChangeServiceConfig", set.code());
    out << "[SC] ChangeServiceConfig SUCCESS\n";
    return 0;
  }
  if (command == "start") {
    auto started = s.start(rest);
    if (!started) return failed(out, "StartService", started.code());
    auto status = s.query_status();
    if (status) print_status(out, name, *status, true);
    return 0;
  }
  if (command == "stop") {
    auto status = s.control(scm::kControlStop);
    if (!status) return failed(out, "ControlService", status.code());
    print_status(out, name, *status, false);
    return 0;
  }
  if (command == "delete") {
    auto deleted = s.delete_service();
    if (!deleted) return failed(out, "DeleteService", deleted.code());
    out << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  out << "[SC] unknown command: " << args[0] << "\n";
  return static_cast<int>(platform::winerr::kInvalidParameter);
}

}  // namespace winmodel
