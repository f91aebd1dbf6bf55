// The viewer mode (--view NODE): reads the viewer's options, finds the node in the account's host
// list, keeps one window per node, makes the first connection, starts the connection thread and
// runs the viewer window, or the failure window when the first connection fails. Runs on the
// main thread, which becomes the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/wire_types.h"
#include "viewer/links.h"
#include "core/result.h"
#include "platform/desktop_windows.h"

namespace ui {

// The exit code: 0, or 1 when the node is not in the host list or no window can be opened.
// `view_index` is the position of the --view that the mode dispatch found.
int view_command(const std::vector<std::string>& args, std::size_t view_index);

struct ViewerStart {
  std::string server;
  std::string session;
  api::Host host;
  std::string secret;
  viewer::ReceiveSettings receive;
  std::string viewer_name;
  std::uint32_t relay_mode = 0;
  bool menu_open = false;
  bool resolution_menu_open = false;
};

// Success, or the error of the GUI toolkit when it cannot run a window.
core::Status open_viewer(const ViewerStart& start);

// The text's ASCII letters and digits, in order.
std::string keep_alphanumeric(std::string_view text);
// "Local\Quillmere-view-{node id's letters and digits}".
std::string view_mutex_name(std::string_view node_id);
// "Local\Quillmere-viewer-{n}", the cascade slots 0 to 7.
std::string cascade_mutex_name(std::uint32_t slot);

// The window that already shows the host: the first, from the top, whose title starts with
// "{host name} (" or "{host name} — " and that carries no other node's id.
std::optional<std::uint64_t> find_viewer_window(const std::vector<platform::TitledWindow>& windows,
                                                std::string_view host_name, std::string_view node_id);

}  // namespace ui
