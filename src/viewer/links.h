// Links of the quillmere:// scheme and link-like arguments, and the start of viewer processes (the
// scheme's registration is desktop/url_scheme.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/config.h"

namespace viewer {

// What a viewer asks of the remote screen and of its window.
struct ReceiveSettings {
  std::uint32_t mode = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool virtual_display = false;
  bool full_screen = false;
  bool fit = true;
  bool resizable = false;
};
ReceiveSettings receive_settings_from(const settings::Config& config);

std::optional<std::string> link_peer_id(std::string_view text);
std::optional<std::string> link_secret(std::string_view text);
std::string_view leading_alphanumerics(std::string_view text);

// The program file that serves as viewer: the running one when it is named quillmere.exe, else a
// quillmere.exe beside it.
std::optional<std::filesystem::path> viewer_exe_path();
// The session token and the host's access key go to a viewer process in these environment
// variables, never on its command line: on Linux every local user can read any process's
// arguments, while a process's environment is private to its user.
inline constexpr const char* kViewerSessionVariable = "QUILLMERE_SESSION";
inline constexpr const char* kViewerSecretVariable = "QUILLMERE_SECRET";

// The viewer's arguments (after the program path), in their fixed order, without the session
// token and the access key.
std::vector<std::string> viewer_arguments(std::string_view server, std::string_view node_id,
                                          const ReceiveSettings& receive, std::string_view viewer_name,
                                          std::uint32_t relay_mode);
// The viewer's environment changes: the session token, and the access key when there is one (an
// inherited one is removed otherwise).
std::map<std::string, std::optional<std::string>> viewer_environment(std::string_view session,
                                                                     std::string_view secret);
// What the viewer reads: the value after `option` among its arguments when given (typed by hand),
// else the environment variable when set, else nothing.
std::optional<std::string> viewer_option_or_variable(const std::vector<std::string>& args, std::string_view option,
                                                     const char* variable);
// Starts one viewer process and does not wait for it.
core::Status launch_viewer(std::string_view server, std::string_view session, std::string_view node_id,
                           std::string_view secret, const ReceiveSettings& receive, std::string_view viewer_name,
                           std::uint32_t relay_mode);
// A node id as running_viewers gives it: its letters and digits only.
std::string viewer_node_key(std::string_view node_id);
// The node ids of this user's running viewer processes; nothing when the processes cannot be listed.
std::optional<std::set<std::string>> running_viewers();

}  // namespace viewer
