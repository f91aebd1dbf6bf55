#include "platform/browser.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>

#include "core/unicode.h"

namespace platform {

core::Status open_url(std::string_view url) {
  const std::string lower = core::ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return core::invalid_input("not a web address");
  const std::wstring address = win::wide(url);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return core::not_found("no program opens web addresses");
  return {};
}

}  // namespace platform
