#include "platform/os_folders.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shlobj.h>
#include <cstdlib>
#include <sddl.h>

#include "platform/win/security.h"

namespace platform::os {

bool make_private_dir(const std::filesystem::path& p) {
  // Made with a protected list that lets only this user in; one that was there already counts only
  // when it is a real folder (no junction or link) that this user owns and nobody else can open.
  auto sd = win::SecurityDescriptor::from_sddl(win::private_sddl(true));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  const std::wstring path = win::wide_path(p);
  if (!::CreateDirectoryW(path.c_str(), sd.get() ? &sa : nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return false;
  return win::is_private_folder(path);
}

std::string account_tag() { return win::current_user_sid(); }

std::optional<std::string> host_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size) || size == 0) return std::nullopt;
  return win::narrow(std::wstring_view(name, size));
}

std::filesystem::path program_file() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name);
    }
    name.resize(name.size() * 2);
  }
}

std::optional<std::string> environment(const char* name) {
  const std::wstring key = win::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);
  }
}

void set_environment(const char* name, const std::optional<std::string>& value) {
  // The C library keeps a copy of its own (getenv); both change.
  const std::wstring key = win::wide(name);
  const std::wstring text = value ? win::wide(*value) : std::wstring();
  ::_wputenv_s(key.c_str(), text.c_str());
  ::SetEnvironmentVariableW(key.c_str(), value ? text.c_str() : nullptr);
}

std::optional<std::filesystem::path> system_folder(SystemFolder folder) {
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case SystemFolder::ProgramData: id = &FOLDERID_ProgramData; break;
    case SystemFolder::AppData: id = &FOLDERID_RoamingAppData; break;
    case SystemFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
    case SystemFolder::ProgramFiles: id = &FOLDERID_ProgramFiles; break;
  }
  wchar_t* path = nullptr;
  std::optional<std::filesystem::path> found;
  if (id && SUCCEEDED(::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path)))
    found = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return found;
}

}  // namespace platform::os
