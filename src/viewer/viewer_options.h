// The viewer's command line (--view and its options), the size it asks of the remote screen, and
// the look-up of its node in the account's host list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/wire_types.h"
#include "viewer/links.h"
#include "settings/config.h"
#include "viewer/viewer_state.h"

namespace viewer {

inline constexpr std::uint32_t kMaxRequestedWidth = 8192;
inline constexpr std::uint32_t kMaxRequestedHeight = 4320;

struct ViewerOptions {
  std::string node_id;  // the argument after --view; empty when there is none
  std::string server;   // --server, else the settings' server_url
  std::string session;  // --session, else the settings' session_id
  std::optional<std::string> secret;  // --secret with a value
  viewer::ReceiveSettings receive;
  std::string viewer_name = "Quillmere";
  std::uint32_t relay_mode = 0;
  bool menu_open = false;
  bool resolution_menu_open = false;
};

// Reads the options among all arguments (the program path included); `view_index` is the
// position of the --view the mode dispatch found. Unreadable numbers keep their defaults.
ViewerOptions read_viewer_options(const std::vector<std::string>& args, std::size_t view_index,
                                  const settings::Config& config);

// What the viewer asks of the remote screen: mode 2 the custom size (at least 640 x 480, capped
// to 8192 x 4320; else 0 x 0), mode 1 the primary screen's size (capped; 1920 x 1080 when unknown
// or empty), any other mode 0 x 0 (the host keeps its own size).
Resolution requested_size(const viewer::ReceiveSettings& receive, std::optional<Resolution> primary_screen);

// The node's Host from the server's host list (the first whose peer_id equals the node id), or
// the text "노드를 목록에서 찾을 수 없습니다: {node id}" for any failure to get the list or to find
// the node in it.
std::variant<api::Host, std::string> find_viewer_host(const ViewerOptions& options);

// The access secret: --secret when it was given, else the Host's owner_key (which may be empty).
std::string viewer_secret(const ViewerOptions& options, const api::Host& host);

}  // namespace viewer
