#include "desktop/url_scheme.h"

#include "desktop/desktop_entry.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace desktop {

namespace fs = std::filesystem;

core::Status register_url_scheme(const fs::path& program) {
  using platform::Hive;
  using platform::Registry;
  const core::Error failed = core::io_error("링크 등록에 실패했습니다");
  const std::string command = "\"" + program.string() + "\" \"%1\"";
  if (!Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "", std::string("URL:quillmere Protocol")) ||
      !Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "URL Protocol", std::string()) ||
      !Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere\\shell\\open\\command", "", command))
    return failed;
  // The desktop's own handler entry, so links open the program on a Linux desktop too.
  auto data = xdg_data_home();
  if (!data) return failed;
  const fs::path dir = *data / "applications";
  std::string entry = "[Desktop Entry]\nType=Application\nName=Quillmere\nNoDisplay=true\nExec=" +
                      desktop_exec_argument(program.string()) + " %u\nMimeType=x-scheme-handler/quillmere;\n";
  if (!platform::create_dirs(dir) || !platform::write_file_atomic(dir / "quillmere-url.desktop", entry)) return failed;
  return {};
}

core::Status register_own_url_scheme() {
  const fs::path& program = platform::program_path();
  if (program.empty()) return core::not_found("No such file or directory");
  return register_url_scheme(program);
}
}  // namespace desktop
