#include "settings/shares.h"

#include <algorithm>
#include <filesystem>

#include "core/path_text.h"
#include "core/unicode.h"
#include "platform/local_files.h"

namespace settings {
namespace {

bool is_folder(const std::string& path) {
  // The platform's status, which takes names of any length.
  auto status = platform::file_status(core::utf8_path(path), true);
  return status && status->is_dir;
}

// A relative text would name another folder in a process with another working folder: it is made
// absolute against this one. "." and ".." segments and a trailing separator are worked out, so the
// share is named after the folder itself and its path says which folder it is; where a ".." after
// a link leads elsewhere than the text says, the real path is kept instead.
std::string absolute_share_path(std::string_view cleaned) {
  namespace fs = std::filesystem;
  fs::path path = core::utf8_path(cleaned);
  std::error_code ec;
  if (!path.is_absolute()) {
    auto cwd = fs::current_path(ec);
    if (ec) return std::string(cleaned);
    path = cwd / path;
  }
  fs::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  if (!fs::equivalent(normal, path, ec) || ec) {
    auto real = fs::canonical(path, ec);
    if (!ec) return core::path_utf8(real);
  }
  return core::path_utf8(normal);
}

// The system's folder separators: on Windows both slashes; here a backslash is part of a name.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

// The last component of a path; for a root, the text without its trailing separators and colons.
std::string last_component(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && kSeparators.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  auto slash = p.find_last_of(kSeparators);
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  std::string_view root = path;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/' || root.back() == ':')) root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

core::Result<std::string> share_folder(Config& config, std::string_view folder, bool read_only) {
  // The settings file holds only UTF-8 text: such a name could never be saved.
  if (!core::is_valid_utf8(folder))
    return core::invalid_data("UTF-8이 아닌 이름은 공유할 수 없습니다: " + core::lossy_utf8(folder));
  std::string_view text = core::trim_white_space(folder);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (!is_folder(std::string(text))) return core::not_found("'" + std::string(text) + "' 폴더가 없습니다");
#ifdef _WIN32
  // The long-path prefix is the system's business (the platform adds it where a path is handed
  // over); the C++ library reads such a text as a folder of the current drive.
  const std::string plain = core::windows_path_without_prefix(text);
  text = plain;
#endif
  std::string path = absolute_share_path(text);
  // The same folder is the same share, its path compared as the system compares names (on
  // Windows "c:\x" is "C:\X"; here letter case makes another folder).
  for (const auto& share : config.drive_shares)
    if (core::same_path_text(share.path, path)) return share.name;
  std::vector<std::string> taken;
  for (const auto& share : config.drive_shares) taken.push_back(share.name);
  std::string name = unique_storage_name(last_component(path), taken);
  config.drive_shares.push_back(ShareConf{name, path, read_only});
  return name;
}

bool share_is_served(const ShareConf& share) {
  return core::utf8_path(share.path).is_absolute() && is_folder(share.path);
}

std::vector<std::string> collect_share_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& share : config.drive_shares)
    if (share_is_served(share)) names.push_back(share.name);
  return names;
}

std::string drop_invalid_name_chars(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) continue;
    out.push_back(c);
  }
  return out;
}

std::string sanitize_storage_name(std::string_view name) {
  std::string dropped = drop_invalid_name_chars(name);
  std::string_view s = core::trim_white_space(dropped);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = core::trim_white_space(s);
  std::string out(s);
  if (!out.empty() && out.front() == '@') {
    std::size_t n = out.find_first_not_of('@');
    out = "저장소 " + (n == std::string::npos ? std::string() : out.substr(n));
  }
  if (out.empty()) out = "저장소";
  return out;
}

std::string unique_storage_name(std::string_view name, const std::vector<std::string>& taken) {
  const std::string base = sanitize_storage_name(name);
  auto is_taken = [&](const std::string& candidate) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return core::ascii_iequals(t, candidate); });
  };
  if (!is_taken(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!is_taken(candidate)) return candidate;
  }
}

}  // namespace settings
