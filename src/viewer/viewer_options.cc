#include "viewer/viewer_options.h"

#include <algorithm>

#include "api/api_client.h"
#include "viewer/links.h"
#include "core/command_line.h"

namespace viewer {

ViewerOptions read_viewer_options(const std::vector<std::string>& args, std::size_t view_index,
                                  const settings::Config& config) {
  ViewerOptions o;
  if (view_index + 1 < args.size()) o.node_id = args[view_index + 1];
  o.server = core::option_value(args, "--server").value_or(config.server_url);
  // Launched viewers get these two in their environment (a command line is readable by every
  // local user); typed by hand, the options still work and win.
  o.session = viewer::viewer_option_or_variable(args, "--session", viewer::kViewerSessionVariable).value_or(config.session_id);
  o.secret = viewer::viewer_option_or_variable(args, "--secret", viewer::kViewerSecretVariable);
  auto number = [&](std::string_view name, std::uint32_t fallback) {
    const auto value = core::option_value(args, name);
    return value ? core::parse_unsigned<std::uint32_t>(*value).value_or(fallback) : fallback;
  };
  o.receive.mode = number("--recv-mode", 0);
  o.receive.width = number("--recv-w", 1920);
  o.receive.height = number("--recv-h", 1080);
  o.receive.virtual_display = core::has_flag(args, "--virtual");
  o.receive.full_screen = core::has_flag(args, "--fullscreen");
  o.receive.fit = !core::has_flag(args, "--no-fit");
  o.receive.resizable = core::has_flag(args, "--resizable");
  o.viewer_name = core::option_value(args, "--viewer-name").value_or("Quillmere");
  o.relay_mode = number("--relay-mode", 0);
  o.menu_open = core::has_flag(args, "--menu-open");
  o.resolution_menu_open = core::has_flag(args, "--res-open");
  return o;
}

Resolution requested_size(const viewer::ReceiveSettings& receive, std::optional<Resolution> primary_screen) {
  if (receive.mode == 2) {
    if (receive.width < 640 || receive.height < 480) return {};
    return {std::min(receive.width, kMaxRequestedWidth), std::min(receive.height, kMaxRequestedHeight)};
  }
  if (receive.mode == 1) {
    if (!primary_screen || primary_screen->width < 1 || primary_screen->height < 1) return {1920, 1080};
    return {std::min(primary_screen->width, kMaxRequestedWidth), std::min(primary_screen->height, kMaxRequestedHeight)};
  }
  return {};
}

std::variant<api::Host, std::string> find_viewer_host(const ViewerOptions& options) {
  api::ApiReply reply = api::api_call(api::request::ListHosts{options.server, options.session, ""});
  if (const auto* list = std::get_if<api::reply::Hosts>(&reply)) {
    for (const api::Host& host : list->hosts)
      if (host.peer_id == options.node_id) return host;
  }
  return "노드를 목록에서 찾을 수 없습니다: " + options.node_id;
}

std::string viewer_secret(const ViewerOptions& options, const api::Host& host) {
  return options.secret.value_or(host.owner_key);
}

}  // namespace viewer
