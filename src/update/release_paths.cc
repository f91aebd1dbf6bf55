#include "update/release_paths.h"

#include "core/unicode.h"
#include "update/release_settings.h"

namespace update {

std::string_view install_scope_text(InstallScope scope) {
  switch (scope) {
    case InstallScope::Unknown: return "unknown";
    case InstallScope::Portable: return "portable";
    case InstallScope::PerUser: return "per-user";
    case InstallScope::PerComputer: return "per-computer";
  }
  return "unknown";
}

namespace {

std::string_view strip_trailing_separators(std::string_view s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_path_separators(std::string_view path) {
  std::string text(strip_trailing_separators(core::trim_white_space(path)));
  for (char& c : text)
    if (c == '/') c = '\\';
  return core::unicode_lower(text);
}

bool path_equals_joined(std::string_view path, std::string_view base, std::string_view name) {
  std::string_view trimmed = core::trim_white_space(base);
  if (trimmed.empty()) return false;
  std::string joined(strip_trailing_separators(trimmed));
  joined += '\\';
  joined += name;
  return normalize_path_separators(joined) == path;
}

InstallScope classify_install_path(std::string_view program_dir, std::string_view program_files,
                                   std::string_view local_app_data) {
  std::string folder = normalize_path_separators(program_dir);
  if (folder.empty()) return InstallScope::Unknown;
  if (path_equals_joined(folder, program_files, "Quillmere")) return InstallScope::PerComputer;
  if (path_equals_joined(folder, local_app_data, "Quillmere\\app")) return InstallScope::PerUser;
  return InstallScope::Portable;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string chunk_path(std::string_view sha256) {
  std::string out = "chunks/sha256/";
  out += sha256.substr(0, 2);
  out += '/';
  out += sha256;
  out += ".bin";
  return out;
}

std::string cdn_mirror_url(std::string_view repository, std::string_view revision, std::string_view path) {
  std::string url = "https://" + std::string(kDistCdnHost) + "/gh/";
  url += repository;
  url += '@';
  url += revision;
  url += '/';
  url += path;
  return url;
}

std::string raw_mirror_url(std::string_view repository, std::string_view revision, std::string_view path) {
  std::string url = "https://" + std::string(kDistRawHost) + "/";
  url += repository;
  url += '/';
  url += revision;
  url += '/';
  url += path;
  return url;
}

}  // namespace update
