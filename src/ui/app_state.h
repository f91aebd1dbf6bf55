// The main window's one state record, its start options and its start-up (app_new), with the
// start of this computer's host network (start_hosting_engine). Everything here runs on the GUI
// thread; the records held through shared_ptr are the only state other threads touch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/api_worker.h"
#include "api/cctv.h"
#include "app/instance.h"
#include "viewer/links.h"
#include "core/channel.h"
#include "core/helpers.h"
#include "host/host_network.h"
#include "settings/config.h"
#include "ui/toolkit.h"
#include "ui/window_services.h"

namespace ui {

using Instant = std::chrono::steady_clock::time_point;

// The start options that the program's entry hands to the window.
struct GuiOptions {
  std::optional<app::InstanceLock> instance_lock;  // present only when this process owns the app slot
  std::optional<std::filesystem::path> screenshot;
  std::optional<std::string> link_peer_id;
  std::optional<std::string> start_tab;
  std::optional<std::string> link_secret;
  std::optional<std::string> notice;  // shown when another user's instance runs
  bool demo = false;
  bool tray = false;
  // The crash guard counted this start (this process owns the app slot): the window marks its
  // clean point after a minute and again when it closes.
  bool crash_guarded = false;
};

// The tabs.
inline constexpr std::uint8_t kTabComputers = 0;
inline constexpr std::uint8_t kTabCctv = 1;
inline constexpr std::uint8_t kTabHost = 2;
inline constexpr std::uint8_t kTabSettings = 3;
inline constexpr std::uint8_t kTabGuide = 4;

struct WhatsNew {
  std::string date;
  std::string text;
  std::int32_t ver = 0;
  bool operator==(const WhatsNew&) const = default;
};

using DowntimeNotice = core::DowntimeNotice;

struct ResolutionDialog {
  api::Host host;
  viewer::ReceiveSettings settings;
};

struct PendingConnect {
  std::string peer_id;
  std::string secret;
  std::string name;
  bool operator==(const PendingConnect&) const = default;
};

struct CctvPublished {
  std::optional<std::string> single;
  std::uint64_t page = 0;
  std::uint32_t layout = 0;
};

// One node's CCTV picture as the window keeps it.
struct CctvTile {
  struct Frame {};
  struct Empty {};
  struct Forbidden {};
  struct Failed {
    std::string text;
  };
  std::optional<TextureId> texture;
  int width = 0, height = 0;  // the texture's picture size
  std::string jpeg;
  std::variant<Frame, Empty, Forbidden, Failed> status = Empty{};
  Instant received_at{};
  std::uint64_t age_ms = 0;
};

// A viewer opened in control mode from this window.
struct RemoteTarget {
  std::string peer_id;
  std::string label;
  Instant opened_at{};
  bool seen_running = false;
};

struct NodeMessage {
  bool ok = false;
  std::optional<std::string> text;
};

// A request that a page raises while it draws; carried out after drawing (actions.h).
namespace action {
struct Connect {
  api::Host host;
};
struct ConnectControl {
  api::Host host;
};
struct ChooseResolution {
  api::Host host;
};
struct RemoveHost {
  std::string peer_id;
};
struct Refresh {};
struct ConnectById {};
struct Logout {};
struct RegisterUrlScheme {};
struct CreateShareLink {};
struct StopShareLink {};
struct CheckUpdate {};
struct InstallUpdate {};
struct Restart {};
}  // namespace action
using UiAction = std::variant<action::Connect, action::ConnectControl, action::ChooseResolution, action::RemoveHost,
                              action::Refresh, action::ConnectById, action::Logout, action::RegisterUrlScheme,
                              action::CreateShareLink, action::StopShareLink, action::CheckUpdate,
                              action::InstallUpdate, action::Restart>;

struct AppState {
  settings::Config config;
  std::optional<app::InstanceLock> instance_lock;
  TextureId logo = 0;
  std::optional<ExeStamp> exe_stamp;
  // The API worker's ends (its thread is joined when the record goes).
  std::optional<api::ApiWorkerEnds> api;
  std::optional<core::Receiver<UpdateOutcome>> update_rx;
  std::optional<core::Sender<UpdateOutcome>> update_tx;
  std::optional<core::Receiver<std::string>> link_rx;
  std::optional<core::Receiver<api::CctvFetchResult>> cctv_rx;
  std::optional<core::Receiver<std::set<std::string>>> viewers_rx;
  std::string login_email;
  std::string login_password;
  // The sign-in form gave the keyboard to its first empty field when it appeared (again after a
  // sign-out).
  bool login_focus_given = false;
  std::string login_name;
  std::string login_error;
  bool signup_mode = false;
  bool login_busy = false;
  std::vector<api::Host> hosts;
  std::string search;
  std::string connect_id;
  std::string connect_password;
  std::string status;
  std::vector<UiAction> queued_actions;
  std::string update_line;
  std::string hosting_line = "꺼짐";
  std::optional<std::string> share_link_copy;
  std::optional<std::string> update_ready;
  std::optional<std::string> update_available;
  std::optional<WhatsNew> whats_new;
  std::optional<std::string> already_running;
  std::optional<DowntimeNotice> downtime_notice;
  std::optional<ResolutionDialog> resolution_dialog;
  std::optional<std::string> cctv_single;
  CctvPublished cctv_published;
  std::optional<PendingConnect> pending_connect;
  std::optional<std::string> link_peer_id;
  std::optional<std::string> link_secret;
  std::optional<std::filesystem::path> screenshot_path;
  NodeMessage node_message;
  Instant next_me_at{};
  Instant next_downtime_at{};
  Instant last_rotation{};
  Instant started_at{};
  Instant handover_check_at{};
  std::optional<Instant> last_host_refresh;
  std::optional<Instant> last_heartbeat;
  std::optional<Instant> backoff_until;
  std::optional<Instant> status_expires_at;
  std::optional<Instant> service_checked_at;
  std::optional<Instant> handover_tried_at;
  std::optional<viewer::ReceiveSettings> next_receive;
  std::shared_ptr<DiagnosticsSlot> diagnostics = std::make_shared<DiagnosticsSlot>();
  std::shared_ptr<InstallSlot> install_result = std::make_shared<InstallSlot>();
  std::shared_ptr<host::HostingFlag> hosting = std::make_shared<host::HostingFlag>(false);
  std::shared_ptr<host::SharedAccessKeys> access_keys = std::make_shared<host::SharedAccessKeys>();
  // The window's host network once started (none from a stand-in's start): it serves until the
  // window has closed, and its end ends every session and joins every thread of it.
  std::unique_ptr<host::HostNetwork> host_network;
  std::shared_ptr<api::CctvUploadShared> cctv_upload_settings = std::make_shared<api::CctvUploadShared>();
  std::shared_ptr<api::CctvWantedShared> cctv_wanted = std::make_shared<api::CctvWantedShared>();
  std::unordered_map<std::string, CctvTile> cctv_tiles;
  std::unordered_map<std::string, RemoteTarget> remote_targets;
  // The "… 에 접속하는 중…" line of a viewer started from the computers list: it goes when that
  // viewer has ended, or never appeared in time (the running viewers are watched meanwhile).
  struct Connecting {
    std::string node;  // the node id as the viewer watch reads it (letters and digits)
    std::string text;
    Instant since;
    bool seen = false;  // the viewer was seen running
  };
  std::optional<Connecting> connecting;
  std::shared_ptr<std::atomic<bool>> viewer_watch_on = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t host_refresh_ms = 20'000;
  std::uint64_t cctv_page = 0;
  std::uint64_t cctv_generation = 0;
  std::uint32_t failures = 0;
  std::uint32_t frames = 0;
  bool signed_in = false;
  bool hosts_loaded = false;
  bool first_heartbeat_ok = false;
  bool status_is_error = false;
  bool update_busy = false;
  bool me_done = false;
  bool engine_started = false;
  bool node_switch_busy = false;
  bool node_switch_on = true;
  bool diagnostics_started = false;
  bool cctv_full = false;
  bool cctv_picker_open = false;
  bool restart_requested = false;
  bool clean_run_marked = false;
  bool exited = false;  // app_on_exit ran
  bool demo = false;
  bool screenshot_taken = false;
  std::uint8_t tab = kTabComputers;
  // The symbols beyond U+FFFF that the pages drew, as textures (rasterised once).
  std::map<char32_t, TextureId> symbol_textures;

  // While demo mode runs, the real settings lie here untouched; `config` is a copy that is never
  // saved and never reaches the host network. Leaving demo mode puts the real record back.
  std::optional<settings::Config> real_config;
  // The toolkit and the services this window runs with; they outlive the record.
  Toolkit* toolkit = nullptr;
  WindowServices* services = nullptr;
  // The program's arguments without the program path, for a restart.
  std::vector<std::string> args;

  Toolkit& tk() const { return *toolkit; }
  WindowServices& svc() const { return *services; }
  Instant now() const { return toolkit->clock().now(); }
};

// The start tab of a --tab value (exact, case-sensitive).
std::uint8_t start_tab(const std::optional<std::string>& value);

// The demo computers.
api::Host demo_host(std::string peer_id, std::string name, std::string remote_id, bool online, bool is_self,
                    bool guest_and_public, std::uint32_t players, api::HostUser owner);
std::vector<api::Host> demo_hosts();

// Builds the state: look, settings, channels, the worker threads that the mode allows, demo data,
// start tab and the first account request. `toolkit` and `services` must outlive the state.
AppState app_new(Toolkit& toolkit, WindowServices& services, GuiOptions options, std::vector<std::string> args);

// Starts this computer's host network, at most once per run (see the gates inside).
void start_hosting_engine(AppState& state);
// True while this window's host network admits sessions: started, hosting on and signed in.
bool hosting_now(const AppState& state);

// The window's fonts, baked ahead of its GUI context (see bake_fonts): the Hangul font at the
// window's sizes (ImGui's own font as the fallback), rasterised for `pixels_per_point`.
struct BakedFonts;
std::shared_ptr<BakedFonts> bake_main_window_fonts(float pixels_per_point = 1.0f);
// The look of the window: dark visuals with the window's colours, spacing and sizes.
void apply_theme();
// Decodes the program's logo and uploads it as the texture "logo"; a picture that cannot be
// decoded gives an empty 0 x 0 texture.
TextureId load_logo_texture(Toolkit& toolkit);
// The program's own picture (the logo) as RGBA; empty when it cannot be decoded.
RgbaPicture program_picture();

// Enters demo mode (sets the real settings aside) and leaves it (puts them back unchanged).
void enter_demo(AppState& state);
void leave_demo(AppState& state);

// One change of the settings: applied to the window's record and, outside demo mode, to
// config.json under the settings lock. The result tells whether the file was written.
core::Status change_config(AppState& state, const std::function<void(settings::Config&)>& change);

// The settings that the host network serves: the real record, also while demo mode shows a copy.
const settings::Config& hosting_config(const AppState& state);

}  // namespace ui
