#include "platform/os_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/unicode.h"
#include "platform/known_folders.h"

namespace platform::os {

bool make_private_dir(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string account_tag() { return std::to_string(::geteuid()); }

std::optional<std::string> host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0' || !core::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::filesystem::path program_file() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

std::optional<std::filesystem::path> system_folder(SystemFolder folder) {
  switch (folder) {
    case SystemFolder::ProgramData: return std::filesystem::path("/var/lib");
    case SystemFolder::AppData: return xdg_config_home();
    case SystemFolder::LocalAppData: return xdg_data_home();
    case SystemFolder::ProgramFiles: return std::filesystem::path("/opt");
  }
  return std::nullopt;
}

}  // namespace platform::os
