// What process handling shares on every system.
#include "platform/process.h"

#include "core/unicode.h"
#include "platform/known_folders.h"

namespace platform {

std::filesystem::path resolve_console_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return core::utf8_path(name);
  std::string file(name);
  if (!core::ascii_lower(file).ends_with(".exe")) file += ".exe";
  if (auto root = system_root_dir()) {
    std::error_code ec;
    auto candidate = *root / "System32" / core::utf8_path(file);
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  if (auto found = find_in_path(name)) return *found;
  return core::utf8_path(name);
}

}  // namespace platform
