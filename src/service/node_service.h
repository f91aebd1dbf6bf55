// The node service ("--host-service"): its entry under the service manager (or in the foreground
// from a shell), the start of its worker threads and its main loop, which keeps this computer
// online: settings reloaded on every pass, server moves and renames applied, the account refreshed
// now and then, a heartbeat every 30 s carrying the screen helper's state, an update installed when
// an administrator asks for one through the heartbeat reply, and the status file written.
//
// The update side (workers, program-file watch, pipe handler, relaunch, crash guard) lives above
// this library; the entry hands it in as NodeUpdateHooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "core/clock.h"
#include "settings/config.h"

namespace service {

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// ---- entry and control ----------------------------------------------------------------------

// Runs `main` as the service "Quillmere" when the service manager started this process (then
// `on_started_by_scm` is called first, the running state is reported, and this returns 0 once the
// service has stopped), else on the calling thread, returning its result.
int service_entry(std::function<std::uint32_t()> main, std::function<void()> on_started_by_scm);

// The control handler's answer to a control other than stop and shutdown: 0 for interrogate
// (nothing reported), 120 for anything else. Stop and shutdown end the process.
std::uint32_t service_control_handler(std::uint32_t control);

// ---- main loop ------------------------------------------------------------------------------

// One update attempt's result: the installed version, or the error's code and text form.
struct UpdateAttempt {
  std::optional<std::string> version;
  int code = 0;
  std::string error_text;
};

// What the node service needs from the update side.
struct NodeUpdateHooks {
  std::function<void()> set_updates_in_process;
  std::function<void()> update_worker;  // thread body
  std::function<void()> exe_watch;      // thread body
  std::function<void()> pipe_server;    // thread body
  std::function<UpdateAttempt(const settings::Config&)> check_and_update;
  std::function<bool(std::vector<std::string>)> relaunch;
  std::function<void()> mark_clean_exit;
  // Started once, when the loop begins: a service that runs its loop for a minute has got through
  // its start, whether or not it reaches the server (signed out, hosting off, offline); otherwise
  // every such start would count as a crash.
  std::function<void()> clean_point_timer;
};

struct NodeLoopDeps {
  core::Clock* clock = nullptr;  // nullptr: the system clock
  std::function<settings::Config()> load_config;
  // One load-change-save under the settings lock (machine-wide file first); its error, if any.
  std::function<core::Status(const std::function<core::Status(settings::Config&)>&)> update_config;
  std::function<std::optional<std::string>()> take_pending_server_url;
  std::function<std::optional<std::string>()> take_pending_rename;
  std::function<api::ApiReply(api::ApiRequest)> call;
  std::function<void(std::string_view current, std::string_view announced, std::string_view token,
                     std::uint32_t account_id)>
      on_server_moved;
  std::function<void(std::string_view text)> write_status;
  std::function<bool()> helper_alive;
  std::function<std::string()> helper_line;
  std::function<std::uint64_t()> refresh_delay_ms;
  std::function<std::uint64_t(std::uint32_t failures)> backoff_ms;
  std::function<void(const std::string& line)> log;
  std::function<void(int code)> end_process;
  NodeUpdateHooks update;
};
// The program's own operations; `update` is left for the caller.
NodeLoopDeps real_node_loop_deps();

struct NodeLoopState {
  std::optional<std::chrono::steady_clock::time_point> next_refresh;  // none: refresh now
  std::uint32_t failures = 0;
  bool clean_recorded = false;
};

// One pass of the loop; gives the sleep that follows it.
std::chrono::milliseconds node_loop_pass(NodeLoopState& state, const NodeLoopDeps& deps);

// The node service's main function: starts the worker threads (a thread that cannot be started
// ends the process) and runs the loop; never returns.
std::uint32_t host_service_main(const NodeLoopDeps& deps);

}  // namespace service
