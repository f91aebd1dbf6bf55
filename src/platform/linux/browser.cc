#include "platform/browser.h"

#include "core/unicode.h"
#include "platform/process.h"

namespace platform {

core::Status open_url(std::string_view url) {
  const std::string lower = core::ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return core::invalid_input("not a web address");
  auto opener = find_in_path("xdg-open");
  if (!opener) return core::not_found("xdg-open is not in PATH");
  return spawn_detached(*opener, {std::string(url)});
}

}  // namespace platform
