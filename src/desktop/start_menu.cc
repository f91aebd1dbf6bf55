#include "desktop/start_menu.h"

#include <system_error>

#include "core/path_text.h"
#include "core/unicode.h"
#include "desktop/menu_entries.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace desktop {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> start_menu_marker_path() {
  auto dir = platform::user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "start-menu.txt";
}

core::Result<std::string> create_start_menu_shortcuts(const std::filesystem::path& program) {
  // The desktop's data folder stands where the Windows build reads APPDATA, so its absence reads
  // the same to the user.
  auto dir = start_menu_dir();
  if (!dir) return core::not_found("APPDATA가 없습니다");
  const std::filesystem::path entry = *dir / kMenuEntryNames[0];
  const std::filesystem::path drive_entry = *dir / kMenuEntryNames[1];
  const std::string text = core::path_utf8(program);
  const std::optional<std::filesystem::path> marker = start_menu_marker_path();

  if (marker && path_exists(entry) && path_exists(drive_entry)) {
    auto made_for = platform::read_file(*marker, {.follow_link = false});
    if (made_for && core::is_valid_utf8(*made_for) && core::same_path_text(core::trim_white_space(*made_for), text))
      return std::string(kStartMenuAlreadyMade);
  }

  QM_TRY(platform::create_dirs(*dir));

  platform::SpawnOptions options;
  options.env["QM_LNK"] = core::path_utf8(entry);
  options.env["QM_LNK2"] = core::path_utf8(drive_entry);
  options.env["QM_EXE"] = text;
  options.env["QM_DIR"] = program.has_parent_path() ? core::path_utf8(program.parent_path()) : text;
  options.no_window = true;
  auto run = run_menu_entry_maker(options);
  if (!run) return run.error();

  if (run->exit_code == 0 && path_exists(entry)) {
    if (marker) {
      (void)platform::create_dirs(marker->parent_path(), 0700);
      (void)platform::write_file_atomic(*marker, text);
    }
    return std::string(kStartMenuMade);
  }
  // PowerShell writes its errors in the console's code page (OEM), not in UTF-8.
  std::string report = platform::console_output_text(run->errors);
  return core::io_error("시작 메뉴 바로가기를 만들지 못했습니다: " + std::string(core::trim_white_space(report)));
}

core::Result<std::string> register_start_menu() {
  const std::filesystem::path& program = platform::program_path();
  if (program.empty()) {
    std::error_code ec;
    (void)std::filesystem::read_symlink("/proc/self/exe", ec);
    return core::io_error(ec ? ec.message() : "the program file's path is unknown");
  }
  return create_start_menu_shortcuts(program);
}

void register_shortcut_thread() { (void)register_start_menu(); }

}  // namespace desktop
