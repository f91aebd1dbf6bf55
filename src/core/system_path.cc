#include "core/system_path.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#endif

namespace core {

#ifdef _WIN32
std::filesystem::path system_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  const bool absolute = (given.size() > 2 && given[1] == L':' && (given[2] == L'\\' || given[2] == L'/')) ||
                        given.starts_with(L"\\\\") || given.starts_with(L"//");
  if (given.empty() || (absolute && given.size() < kLongPathFrom)) return path;
  if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return path;
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n + 1);
  }
  // A short name, or one the system names as a device: the system takes the name as given.
  if (full.size() < kLongPathFrom || full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return path;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() > 2 && full[1] == L':') return L"\\\\?\\" + full;
  return path;
}
#else
std::filesystem::path system_path(const std::filesystem::path& path) { return path; }
#endif

}  // namespace core
