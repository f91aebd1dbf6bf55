#include "platform/known_folders.h"

#include <cstdlib>
#include <system_error>

#include "core/unicode.h"
#include "platform/os_folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_dir(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return core::utf8_path(*v);
}

bool is_set(const char* name) { return os::environment(name).has_value(); }

// The Windows variable when it is set (its value, or nothing when that is empty or not text);
// otherwise the system's own place for it.
template <typename Fallback>
std::optional<fs::path> windows_dir_or(const char* name, Fallback system_default) {
  if (is_set(name)) return env_dir(name);
  return system_default();
}

std::optional<fs::path> xdg_dir(const char* variable, const fs::path& below_home) {
  if (auto value = env_text(variable); value && core::utf8_path(*value).is_absolute()) return core::utf8_path(*value);
  auto home = env_dir("HOME");
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto v = os::environment(name);
  if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void set_env_text(const char* name, const std::optional<std::string>& value) { os::set_environment(name, value); }

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::optional<fs::path> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> program_data_dir() {
  return windows_dir_or("ProgramData", [] { return os::system_folder(os::SystemFolder::ProgramData); });
}
std::optional<fs::path> app_data_dir() {
  return windows_dir_or("APPDATA", [] { return os::system_folder(os::SystemFolder::AppData); });
}
std::optional<fs::path> local_app_data_dir() {
  return windows_dir_or("LOCALAPPDATA", [] { return os::system_folder(os::SystemFolder::LocalAppData); });
}
std::optional<fs::path> user_profile_dir() {
  if (auto p = env_dir("USERPROFILE")) return p;
  return env_dir("HOME");
}
std::optional<fs::path> system_root_dir() { return env_dir("SystemRoot"); }
std::optional<fs::path> program_files_dir() {
  return windows_dir_or("ProgramFiles", [] { return os::system_folder(os::SystemFolder::ProgramFiles); });
}

std::optional<fs::path> private_temp_dir() {
  const fs::path base = temp_dir();
  for (const fs::path& p : {base / "Quillmere", base / ("Quillmere-" + os::account_tag())})
    if (os::make_private_dir(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> user_data_dir() {
  if (auto local = local_app_data_dir()) return *local / "Quillmere";
  return private_temp_dir();
}

std::optional<std::string> computer_name() {
  if (is_set("COMPUTERNAME")) return env_text("COMPUTERNAME");
  return os::host_name();
}
std::optional<std::string> user_name() {
  if (auto u = env_text("USERNAME")) return u;
  return env_text("USER");
}

const fs::path& program_path() {
  // Never destroyed: threads that run while the process ends may still ask for it.
  static const fs::path& path = *new fs::path(os::program_file());
  return path;
}

}  // namespace platform
