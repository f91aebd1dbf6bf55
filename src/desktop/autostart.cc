#include "desktop/autostart.h"

#include <system_error>
#include <variant>

#include "core/unicode.h"
#include "desktop/menu_entries.h"
#include "platform/file_util.h"
#include "platform/registry.h"

namespace desktop {

std::string autostart_command(const std::filesystem::path& program) {
  return "\"" + core::path_utf8(program) + "\" --tray";
}


bool autostart_enabled() {
  auto value = platform::Registry::get(platform::Hive::CurrentUser, kRunKey, kRunValueName);
  return value.ok() && value->has_value() && std::holds_alternative<std::string>(**value);
}

core::Status enable_autostart(const std::filesystem::path& program) {
  core::Status result =
      platform::Registry::set(platform::Hive::CurrentUser, kRunKey, kRunValueName, autostart_command(program));
  if (auto entry = autostart_entry_path()) {
    core::Status written = platform::create_dirs(entry->parent_path());
    if (written) written = platform::write_file_atomic(*entry, autostart_entry_text(program));
    if (result && !written) result = written;
  }
  return result;
}

core::Status disable_autostart() {
  core::Status result = platform::Registry::delete_value(platform::Hive::CurrentUser, kRunKey, kRunValueName);
  if (auto entry = autostart_entry_path()) {
    std::error_code ec;
    std::filesystem::remove(*entry, ec);
    if (result && ec) result = core::io_error(ec.message());
  }
  return result;
}

}  // namespace desktop
