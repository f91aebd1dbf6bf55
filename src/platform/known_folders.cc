#include "platform/known_folders.h"

#include <cstdlib>
#include <system_error>

#include "core/unicode.h"

namespace platform {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<std::filesystem::path> program_data_dir() { return env_dir("ProgramData"); }
std::optional<std::filesystem::path> app_data_dir() { return env_dir("APPDATA"); }
std::optional<std::filesystem::path> local_app_data_dir() { return env_dir("LOCALAPPDATA"); }
std::optional<std::filesystem::path> user_profile_dir() {
  if (auto p = env_dir("USERPROFILE")) return p;
  return env_dir("HOME");
}
std::optional<std::filesystem::path> system_root_dir() { return env_dir("SystemRoot"); }
std::optional<std::filesystem::path> program_files_dir() { return env_dir("ProgramFiles"); }

std::optional<std::string> computer_name() { return env_text("COMPUTERNAME"); }
std::optional<std::string> user_name() {
  if (auto u = env_text("USERNAME")) return u;
  return env_text("USER");
}

const std::filesystem::path& program_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

}  // namespace platform
