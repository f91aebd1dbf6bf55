// The screen helper ("--host-session"): started by the node service in the session on screen, it
// runs the host network (direct listener on 21190 and relay poll), keeps its access keys and
// hosting flag current from the settings, proves it is alive by rewriting host-session.alive every
// 3 s while it serves, and ends itself when unattended access is switched off (the node service
// deleted or disabled, whatever the data folder says), when another session has taken the screen,
// or (through the program-file watch) when the program file is replaced. A node service that
// merely stopped (it crashed and the service manager restarts it) leaves the helper serving: the
// restarted service finds it alive and keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "host/host_network.h"
#include "service/sessions.h"
#include "settings/config.h"

namespace service {

inline constexpr std::chrono::seconds kHelperPassPeriod{3};
// A mismatch that lasts this long ends the helper (on its third mismatched pass).
inline constexpr std::chrono::seconds kMismatchLimit{5};

struct HelperDeps {
  core::Clock* clock = nullptr;  // nullptr: the system clock
  std::function<void(const std::string& line)> log;
  std::function<bool()> machine_wide_mode;
  // Whether the node service is installed and not disabled, as the service manager says (not the
  // data folder's files, which others may write).
  std::function<bool()> node_service_enabled;
  std::function<bool()> is_local_system;
  std::function<bool()> is_remote_session;
  std::function<void()> spawn_exe_watch;
  std::function<settings::Config()> load_config;
  std::function<std::optional<SessionUser>()> active_session_user;
  std::function<std::uint32_t()> active_user_session;
  std::function<std::optional<std::uint32_t>()> own_session;
  // The network it started, which serves until it is dropped; none when it could not start.
  std::function<std::unique_ptr<host::HostNetwork>(const settings::Config&, std::shared_ptr<host::SharedAccessKeys>,
                                                   std::shared_ptr<host::HostingFlag>)>
      start_network;
  std::function<void()> write_alive;
};
// The program's own operations, but for spawn_exe_watch (the update side's, handed in by the entry).
HelperDeps real_helper_deps();

struct HelperState {
  std::optional<std::uint32_t> own_session;
  bool unattended_at_start = false;
  std::optional<SessionUser> previous_user;
  std::optional<std::chrono::steady_clock::time_point> mismatch_since;
  bool network_started = false;
  std::shared_ptr<host::SharedAccessKeys> keys;
  std::shared_ptr<host::HostingFlag> hosting;
  std::unique_ptr<host::HostNetwork> network;  // ended with the helper's state
};

// One pass of the loop, its 3-s sleep included; false when the helper ends.
bool screen_helper_pass(HelperState& state, const HelperDeps& deps);

// Runs the helper on the calling thread until one of its ends; always 0.
std::uint32_t host_session_main(const HelperDeps& deps);

}  // namespace service
