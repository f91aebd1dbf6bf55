#include "ui/viewer_start.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "core/thread_start.h"
#include "core/helpers.h"
#include "platform/console.h"
#include "platform/known_folders.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/screen_metrics.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "ui/viewer_window.h"
#include "viewer/connect_order.h"
#include "viewer/reconnect_loop.h"
#include "viewer/viewer_options.h"

namespace ui {
namespace {

constexpr std::uint32_t kCascadeSlots = 8;

// Held until the process ends: the node's mutex and the cascade slot's.
std::vector<core::UniqueFd>& held_mutexes() {
  static std::vector<core::UniqueFd> held;
  return held;
}

// Brings the node's open window forward; false when there is none.
bool raise_open_window(const api::Host& host) {
  auto desktop = platform::open_desktop_windows();
  if (!desktop.ok()) return false;
  auto found = find_viewer_window((*desktop)->titled_windows(), host.name, host.peer_id);
  if (!found) return false;
  (void)(*desktop)->bring_to_front(*found);
  settings::service_log("[view] '" + host.name + "' 창이 이미 열려 있어 그 창을 앞으로 가져왔습니다");
  return true;
}

std::uint32_t take_cascade_slot(const std::filesystem::path& dir) {
  for (std::uint32_t n = 0; n < kCascadeSlots; ++n) {
    platform::NamedMutex slot = platform::create_named_mutex(dir, cascade_mutex_name(n));
    if (slot.outcome == platform::MutexOutcome::Created) {
      held_mutexes().push_back(std::move(slot.handle));
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string keep_alphanumeric(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

std::string view_mutex_name(std::string_view node_id) { return "Local\\Quillmere-view-" + keep_alphanumeric(node_id); }
std::string cascade_mutex_name(std::uint32_t slot) { return "Local\\Quillmere-viewer-" + std::to_string(slot); }

std::optional<std::uint64_t> find_viewer_window(const std::vector<platform::TitledWindow>& windows,
                                                std::string_view host_name, std::string_view node_id) {
  const std::string with_id = std::string(host_name) + " (";
  const std::string with_text = std::string(host_name) + " — ";
  for (const platform::TitledWindow& w : windows) {
    if (w.node_id && *w.node_id != node_id) continue;
    if (w.title.starts_with(with_id) || w.title.starts_with(with_text)) return w.id;
  }
  return std::nullopt;
}

core::Status open_viewer(const ViewerStart& start) {
  const api::Host& host = start.host;
  // The mutexes lie beside the single-instance locks; without a folder private to this user every
  // mutex call counts as failed.
  const std::optional<std::filesystem::path> mutex_dir = platform::user_data_dir();
  platform::NamedMutex node;
  if (mutex_dir) node = platform::create_named_mutex(*mutex_dir, view_mutex_name(host.peer_id));
  if (node.outcome == platform::MutexOutcome::Existed) {
    if (raise_open_window(host)) return {};
  } else if (node.outcome == platform::MutexOutcome::Created) {
    held_mutexes().push_back(std::move(node.handle));
  }

  viewer::ConnectResult first =
      viewer::connect_direct_or_relay(start.server, start.session, host, start.secret, start.relay_mode);
  if (auto* failure = std::get_if<viewer::ConnectFailure>(&first)) return run_failure_window(host.name, failure->text);
  viewer::Connected connected = std::move(std::get<viewer::Connected>(first));

  std::optional<platform::ScreenMetrics> screen;
  if (auto metrics = platform::read_screen_metrics(); metrics.ok()) screen = *metrics;
  std::optional<viewer::Resolution> primary;
  if (screen && screen->width > 0 && screen->height > 0)
    primary = viewer::Resolution{static_cast<std::uint32_t>(screen->width), static_cast<std::uint32_t>(screen->height)};
  const viewer::Resolution requested = viewer::requested_size(start.receive, primary);
  const viewer::ViewerState shared = viewer::make_viewer_state(host.name, requested);

  auto connection = std::make_shared<viewer::ViewerConnection>();
  connection->server = start.server;
  connection->session = start.session;
  connection->host = host;
  connection->secret = start.secret;
  connection->viewer_name = start.viewer_name;
  connection->host_name = host.name;
  connection->first_socket = std::move(connected.socket);
  connection->relay_mode = start.relay_mode;
  connection->virtual_display = start.receive.virtual_display;
  connection->shared = shared;
  // Never joined: the process ends when the window has closed.
  if (auto started = core::start_detached([connection] { viewer::viewer_reconnect_loop(std::move(*connection)); });
      !started.ok())
    return started.error();

  const std::uint32_t slot = mutex_dir ? take_cascade_slot(*mutex_dir) : 0;
  const auto now = std::chrono::steady_clock::now();
  ViewerWindowSetup setup;
  setup.shared = shared;
  setup.host_name = host.name;
  setup.host_peer_id = host.peer_id;
  setup.viewer_name = start.viewer_name;
  setup.attempt_id = core::random_code();
  setup.start = now;
  setup.receive = start.receive;
  setup.requested = requested;
  setup.direct = connected.direct;
  setup.menu_open = start.menu_open;
  setup.resolution_menu_open = start.resolution_menu_open;
  setup.button_fractions = button_fractions(settings::load_config().overlay_button);
  setup.window_color = settings::window_color(host.peer_id);
  setup.cascade_slot = slot;
  const bool known = screen && screen->width > 0 && screen->height > 0;
  setup.placement = initial_placement(requested, known ? screen->width : 1920, known ? screen->height : 1080,
                                      known ? std::optional(screen->dpi) : std::nullopt, slot);
  return run_viewer_window(std::move(setup));
}

int view_command(const std::vector<std::string>& args, std::size_t view_index) {
  // Every thread of the viewer wakes for short work that the screen waits for.
  platform::ask_for_short_time_slices();
#ifdef __linux__
  // The picture goes onto the window past OpenGL, which draws only the overlays and what lies under
  // them. Mesa's software renderer hands every such small draw to a rasteriser thread per core and
  // waits for them all: the hand-overs cost more than the drawing (a third of the viewer's CPU on a
  // whole-screen change). Drawn on the calling thread instead, unless the user chose otherwise. Set
  // before the viewer starts any thread; the programs it starts inherit it.
  if (!platform::env_text("LP_NUM_THREADS")) platform::set_env_text("LP_NUM_THREADS", "0");
#endif
  const viewer::ViewerOptions options = viewer::read_viewer_options(args, view_index, settings::load_config());
  auto found = viewer::find_viewer_host(options);
  if (auto* text = std::get_if<std::string>(&found)) {
    platform::write_text(stderr, *text + "\n");
    return 1;
  }
  ViewerStart start;
  start.server = options.server;
  start.session = options.session;
  start.host = std::get<api::Host>(found);
  start.secret = viewer::viewer_secret(options, start.host);
  start.receive = options.receive;
  start.viewer_name = options.viewer_name;
  start.relay_mode = options.relay_mode;
  start.menu_open = options.menu_open;
  start.resolution_menu_open = options.resolution_menu_open;
  if (auto opened = open_viewer(start); !opened) {
    platform::write_text(stderr, opened.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace ui
