// The wire records between the service-manager model's daemon (src/winmodel) and its two kinds of
// clients (platform/service_manager.h). Both sides include this header, so they cannot drift.
//
// Manager requests: one connection to `scm.sock` (SOCK_STREAM) per request; the client writes one
// ScmRequest as JSON, shuts its sending side and reads one ScmReply until the end of the stream.
// The daemon learns the caller's uid from the socket (SO_PEERCRED).
//
// Service channel: a SOCK_SEQPACKET socket pair per started service, one JSON ChannelMessage per
// packet. Service → daemon: "connect" (the dispatcher took the channel), "status" (a report),
// "control_reply" (the handler's answer). Daemon → service: "start" (run the service main with
// args), "control".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "platform/service_manager.h"

namespace platform::scm {

inline constexpr std::string_view kSocketName = "scm.sock";
// The variable that names the inherited channel's descriptor number in a service process.
inline constexpr const char* kChannelVariable = "QUILLMERE_SCM_CHANNEL";
// Largest channel packet either side sends.
inline constexpr std::size_t kMaxChannelPacket = 65536;

struct ScmRequest {
  std::string op;
  std::string name;
  std::uint32_t access = 0;          // the handle's access (the manager's for create)
  std::uint32_t service_access = 0;  // create: the new service handle's access
  ServiceConfig config;
  std::string text;
  FailureActions failure_actions;
  bool flag = false;
  std::uint32_t control = 0;
  std::vector<std::string> args;
};

struct ScmReply {
  std::uint32_t code = 0;
  ServiceStatus status;
  ServiceConfig config;
  std::string text;
  FailureActions failure_actions;
  bool flag = false;
};

struct ChannelMessage {
  std::string op;
  std::string name;
  std::vector<std::string> args;
  std::uint32_t control = 0;
  std::uint32_t code = 0;
  ServiceStatus status;
};

}  // namespace platform::scm

template <>
struct core::json::Record<platform::scm::ServiceStatus> {
  using S = platform::scm::ServiceStatus;
  static constexpr std::string_view name = "ServiceStatus";
  static constexpr auto fields = std::tuple{
      field("service_type", &S::service_type),   field("current_state", &S::current_state),
      field("controls_accepted", &S::controls_accepted), field("win32_exit_code", &S::win32_exit_code),
      field("service_specific_exit_code", &S::service_specific_exit_code), field("check_point", &S::check_point),
      field("wait_hint", &S::wait_hint),         field("process_id", &S::process_id)};
};

template <>
struct core::json::Record<platform::scm::ServiceConfig> {
  using S = platform::scm::ServiceConfig;
  static constexpr std::string_view name = "ServiceConfig";
  static constexpr auto fields = std::tuple{
      field("service_type", &S::service_type), field("start_type", &S::start_type),
      field("error_control", &S::error_control), field("binary_path", &S::binary_path),
      field("display_name", &S::display_name), field("account", &S::account)};
};

template <>
struct core::json::Record<platform::scm::FailureAction> {
  using S = platform::scm::FailureAction;
  static constexpr std::string_view name = "FailureAction";
  static constexpr auto fields = std::tuple{field("type", &S::type), field("delay_ms", &S::delay_ms)};
};

template <>
struct core::json::Record<platform::scm::FailureActions> {
  using S = platform::scm::FailureActions;
  static constexpr std::string_view name = "FailureActions";
  static constexpr auto fields =
      std::tuple{field("reset_period_s", &S::reset_period_s), field("reboot_message", &S::reboot_message),
                 field("command", &S::command), field("actions", &S::actions)};
};

template <>
struct core::json::Record<platform::scm::ScmRequest> {
  using S = platform::scm::ScmRequest;
  static constexpr std::string_view name = "ScmRequest";
  static constexpr auto fields = std::tuple{
      required("op", &S::op),  field("name", &S::name),       field("access", &S::access),
      field("service_access", &S::service_access), field("config", &S::config), field("text", &S::text),   field("failure_actions", &S::failure_actions),
      field("flag", &S::flag), field("control", &S::control), field("args", &S::args)};
};

template <>
struct core::json::Record<platform::scm::ScmReply> {
  using S = platform::scm::ScmReply;
  static constexpr std::string_view name = "ScmReply";
  static constexpr auto fields = std::tuple{
      required("code", &S::code), field("status", &S::status), field("config", &S::config),
      field("text", &S::text),     field("failure_actions", &S::failure_actions), field("flag", &S::flag)};
};

template <>
struct core::json::Record<platform::scm::ChannelMessage> {
  using S = platform::scm::ChannelMessage;
  static constexpr std::string_view name = "ChannelMessage";
  static constexpr auto fields =
      std::tuple{required("op", &S::op),        field("name", &S::name), field("args", &S::args),
                 field("control", &S::control), field("code", &S::code), field("status", &S::status)};
};
