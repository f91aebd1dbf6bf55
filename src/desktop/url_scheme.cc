#include "desktop/url_scheme.h"

#include "core/unicode.h"
#include "desktop/menu_entries.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace desktop {

namespace fs = std::filesystem;

core::Status register_url_scheme(const fs::path& program) {
  using platform::Hive;
  using platform::Registry;
  const core::Error failed = core::io_error("링크 등록에 실패했습니다");
  const std::string command = "\"" + core::path_utf8(program) + "\" \"%1\"";
  if (!Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "", std::string("URL:quillmere Protocol")) ||
      !Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "URL Protocol", std::string()) ||
      !Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere\\shell\\open\\command", "", command))
    return failed;
  if (!write_url_handler_entry(program)) return failed;
  return {};
}

core::Status register_own_url_scheme() {
  const fs::path& program = platform::program_path();
  if (program.empty()) return core::not_found("No such file or directory");
  return register_url_scheme(program);
}
}  // namespace desktop
