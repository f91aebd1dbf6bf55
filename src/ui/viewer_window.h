// The viewer's windows: the window that shows one remote computer and takes the user's input for
// it, and the small window that says why the first connection failed. Both run on the main thread
// until the user closes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "viewer/links.h"
#include "core/result.h"
#include "ui/viewer_layout.h"
#include "viewer/viewer_state.h"

namespace ui {

// What the viewer start hands to the window.
struct ViewerWindowSetup {
  viewer::ViewerState shared;
  std::string host_name;     // the node's display name
  std::string host_peer_id;  // the node id
  std::string viewer_name;
  std::string attempt_id;
  std::chrono::steady_clock::time_point start;
  viewer::ReceiveSettings receive;     // fit, full screen, resizable
  viewer::Resolution requested;     // the size asked of the host
  bool direct = false;              // the first connection went directly (else through a relay)
  bool menu_open = false;
  bool resolution_menu_open = false;
  Vec2 button_fractions;
  std::uint32_t window_color = 0;  // 0xRRGGBB
  std::uint32_t cascade_slot = 0;
  WindowPlacement placement;       // inner size and position, in points
};

// Opens the viewer window (title "Quillmere — {host}", class "Quillmere Viewer", at least
// 640 x 480) and runs it until it closes; then stops the connection thread, ends the session and
// writes the summary line and metrics_client.json. Fails only when no window can be opened.
core::Status run_viewer_window(ViewerWindowSetup setup);

// The window of a failed first connection: "Quillmere", 520 x 220, the host's name and the reason.
core::Status run_failure_window(const std::string& host_name, const std::string& error_text);

// The toolkit's default clear colour, grey 12 at alpha 180, as straight RGBA 0..1.
inline constexpr float kViewerClearColor[4] = {12 / 255.0f, 12 / 255.0f, 12 / 255.0f, 180 / 255.0f};

}  // namespace ui
