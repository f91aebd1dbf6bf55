// What the main window uses of the other subsystems, as one record of functions: every thread the
// window starts and every service it calls. The program uses real_window_services(); tests replace
// single members with recording fakes, so they see which threads start in which mode and stop
// whatever they started.
//
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/api_worker.h"
#include "api/cctv.h"
#include "viewer/links.h"
#include "core/channel.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "host/host_network.h"
#include "settings/config.h"
#include "update/main_window_cell.h"
#include "service/unattended_status.h"
#include "update/install_report.h"
#include "update/relaunch.h"
#include "update/update_error.h"

namespace ui {

// The update threads' message to the window.
using UpdateError = update::UpdateError;
using UpdateOutcome = update::UpdateOutcome;
namespace outcome {
using update::Available;
using update::Failed;
using update::Ready;
using update::ServerDown;
using update::UpToDate;
}  // namespace outcome

// A manual update check or install, as the CheckUpdate and InstallUpdate actions start it.
struct ManualUpdate {
  std::string server;
  std::string channel;
  std::string block_hash;
  bool install = false;
};

using ExeStamp = update::ExeStamp;

// The diagnostics report, shared with its worker thread.
using DiagnosticsSlot = update::DiagnosticsSlot;
// The outcome of the last elevated install or uninstall, shared with its worker thread.
using InstallSlot = service::InstallSlot;
using UnattendedStatus = service::UnattendedStatus;

// What start_host_network gets: copies of the texts, the shared key list and flag.
struct HostNetworkStart {
  std::string server_url, session_token, peer_id, host_name;
  std::shared_ptr<host::SharedAccessKeys> keys;
  std::shared_ptr<host::HostingFlag> hosting;
};

using Repaint = std::function<void()>;

struct WindowServices {
  // ---- threads ----
  std::function<api::ApiWorkerEnds(api::RepaintRequest)> start_api_worker;
  // Takes the instance's channel; forwards each launch argument and then calls on_launch.
  std::function<void(core::UniqueFd, core::Sender<std::string>, std::function<void()>)> start_instance_listener;
  std::function<void(std::shared_ptr<update::MainWindowHandle>)> start_tray;
  // Removes the notification-area icon and ends the tray thread, when one runs.
  std::function<void()> end_tray;
  std::function<void(std::shared_ptr<api::CctvUploadShared>)> start_cctv_upload;
  std::function<void(std::shared_ptr<api::CctvWantedShared>, core::Sender<api::CctvFetchResult>, Repaint)>
      start_cctv_fetch;
  std::function<void(std::shared_ptr<std::atomic<bool>>, core::Sender<std::set<std::string>>, Repaint)>
      start_viewer_watch;
  std::function<void(core::Sender<UpdateOutcome>, Repaint)> start_update_worker;
  // Sends exactly one outcome, then ends.
  std::function<void(core::Sender<UpdateOutcome>, ManualUpdate, Repaint)> start_manual_update;
  std::function<void(std::shared_ptr<DiagnosticsSlot>)> start_diagnostics;
  // The elevated install (true) or uninstall (false) of unattended access; stores its outcome in
  // the slot once, when the elevated run has ended.
  std::function<void(std::shared_ptr<InstallSlot>, bool)> start_node_install;
  // The network it started, which serves until it is dropped; none when it could not start.
  std::function<std::unique_ptr<host::HostNetwork>(HostNetworkStart)> start_host_network;

  // ---- settings ----
  std::function<settings::Config()> load_config;
  // The settings with this computer's identity as config.json holds it: a fresh computer's is
  // made and saved by this load, before the window signs in, hosts or registers with it.
  std::function<settings::Config()> load_or_create_config;
  // One load-change-save of config.json under the settings lock.
  std::function<core::Status(const std::function<void(settings::Config&)>&)> update_config;

  // ---- server ----
  std::function<void(const std::string& current, const std::string& announced, const std::string& token,
                     std::uint32_t account_id)>
      on_server_moved;
  std::function<std::optional<std::string>()> take_pending_server_url;
  std::function<std::optional<std::string>()> take_pending_rename;
  std::function<api::HeartbeatBody(const settings::Config&)> heartbeat_record;

  // ---- desktop ----
  std::function<core::Status(const std::string& server, const std::string& session, const std::string& node_id,
                             const std::string& secret, const viewer::ReceiveSettings& receive,
                             const std::string& viewer_name, std::uint32_t relay_mode)>
      launch_viewer;
  std::function<core::Status()> register_url_scheme;
  std::function<bool(std::vector<std::string>)> relaunch;
  std::function<std::optional<std::filesystem::path>()> find_ui_executable;
  // Starts a program without waiting for it; false when it could not be started.
  std::function<bool(const std::filesystem::path&, const std::vector<std::string>&,
                     const std::map<std::string, std::optional<std::string>>&)>
      start_program;
  std::function<void(std::string_view)> log;

  // ---- node service and self-update ----
  // Whether the node service fully serves this computer's screen.
  std::function<bool()> node_service_serves_screen;
  // Whether unattended access is installed on this machine, and the node service's state as a line.
  std::function<bool()> machine_wide_mode;
  std::function<UnattendedStatus()> unattended_status;
  std::function<std::optional<ExeStamp>()> exe_stamp;
  std::function<bool(const std::optional<ExeStamp>&)> exe_replaced_since_start;
  std::function<void()> mark_clean_exit;

  // ---- measurement ----
  // When set, told the time each frame took from its start to the end of its drawing (benchmarks).
  std::function<void(std::chrono::steady_clock::duration)> frame_timed;
};

WindowServices real_window_services();

}  // namespace ui
