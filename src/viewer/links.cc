#include "viewer/links.h"

#include <unistd.h>

#include <algorithm>

#include "core/command_line.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace viewer {
namespace {

namespace fs = std::filesystem;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_alnum(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_alnum); }

}  // namespace

ReceiveSettings receive_settings_from(const settings::Config& c) {
  return ReceiveSettings{c.recv_mode,       c.recv_w,   c.recv_h,        c.recv_virtual,
                         c.recv_fullscreen, c.recv_fit, c.recv_resizable};
}

std::string_view leading_alphanumerics(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_alnum(text[n])) ++n;
  return text.substr(0, n);
}

std::optional<std::string> link_peer_id(std::string_view text) {
  std::string_view candidate;
  if (auto p = text.find("peer_id="); p != std::string_view::npos) {
    candidate = text.substr(p + 8);
    candidate = candidate.substr(0, candidate.find_first_of("&/:"));
  } else if (text.starts_with("quillmere://")) {
    candidate = text.substr(12);
    candidate = candidate.substr(0, candidate.find('?'));
    while (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
    if (candidate.size() >= 8 && candidate.starts_with("connect/")) candidate.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (!all_alnum(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string> link_secret(std::string_view text) {
  std::size_t p = text.find("host_secret=");
  std::size_t key_len = 12;
  if (p == std::string_view::npos) {
    p = text.find("secret=");
    key_len = 7;
  }
  if (p == std::string_view::npos) return std::nullopt;
  auto secret = leading_alphanumerics(text.substr(p + key_len));
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

std::optional<fs::path> viewer_exe_path() {
  const fs::path& program = platform::program_path();
  if (program.empty()) return std::nullopt;
  if (core::ascii_lower(program.filename().string()) == "quillmere.exe") return program;
  fs::path beside = program.parent_path() / "quillmere.exe";
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  return std::nullopt;
}

std::vector<std::string> viewer_arguments(std::string_view server, std::string_view node_id,
                                          const ReceiveSettings& receive, std::string_view viewer_name,
                                          std::uint32_t relay_mode) {
  std::vector<std::string> args = {"--view",          std::string(node_id),
                                   "--server",        std::string(server),
                                   "--viewer-name",   std::string(viewer_name),
                                   "--recv-mode",     std::to_string(receive.mode),
                                   "--recv-w",        std::to_string(receive.width),
                                   "--recv-h",        std::to_string(receive.height)};
  if (receive.full_screen) args.push_back("--fullscreen");
  if (receive.virtual_display) args.push_back("--virtual");
  args.push_back("--relay-mode");
  args.push_back(std::to_string(relay_mode));
  if (!receive.fit) args.push_back("--no-fit");
  if (receive.resizable) args.push_back("--resizable");
  return args;
}

std::map<std::string, std::optional<std::string>> viewer_environment(std::string_view session,
                                                                     std::string_view secret) {
  std::map<std::string, std::optional<std::string>> env;
  env[kViewerSessionVariable] = std::string(session);
  env[kViewerSecretVariable] = secret.empty() ? std::nullopt : std::optional<std::string>(secret);
  return env;
}

std::optional<std::string> viewer_option_or_variable(const std::vector<std::string>& args, std::string_view option,
                                                     const char* variable) {
  if (auto typed = core::option_value(args, option)) return typed;
  return platform::env_text(variable);
}

core::Status launch_viewer(std::string_view server, std::string_view session, std::string_view node_id,
                           std::string_view secret, const ReceiveSettings& receive, std::string_view viewer_name,
                           std::uint32_t relay_mode) {
  auto exe = viewer_exe_path();
  if (!exe) return core::not_found("quillmere.exe 를 찾을 수 없습니다");
  platform::SpawnOptions options;
  options.env = viewer_environment(session, secret);
  auto started =
      platform::spawn_detached(*exe, viewer_arguments(server, node_id, receive, viewer_name, relay_mode), options);
  if (!started) return core::io_error("뷰어 창을 열 수 없습니다: " + started.error().message);
  return {};
}

std::string viewer_node_key(std::string_view node_id) {
  std::string key;
  for (char c : core::trim_white_space(node_id))
    if (is_alnum(c)) key.push_back(c);
  return key;
}

std::optional<std::set<std::string>> running_viewers() {
  auto processes = platform::list_processes();
  if (!processes) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& p : *processes) {
    std::string name = core::path_utf8(p.exe.filename());
    if (name.empty() && !p.argv.empty()) name = core::path_utf8(core::utf8_path(p.argv[0]).filename());
    if (core::ascii_lower(name) != "quillmere.exe") continue;
    // Only this user's viewers: another user's window on the same node is not this user's
    // control session.
    if (!p.own_user) continue;
    // The argument after --view, kept to its letters and digits.
    for (std::size_t i = 0; i + 1 < p.argv.size(); ++i) {
      if (p.argv[i] != "--view") continue;
      if (std::string id = viewer_node_key(p.argv[i + 1]); !id.empty()) ids.insert(std::move(id));
      break;
    }
  }
  return ids;
}

}  // namespace viewer
