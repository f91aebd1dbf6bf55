#include "desktop/start_menu.h"

#include <system_error>

#include "core/unicode.h"
#include "desktop/desktop_entry.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace desktop {
namespace {

// Writes both desktop entries from the four QM_ variables. Anything it reports goes to standard
// error; the caller shows it when the run fails. Each entry is written beside its place, under a
// name of this run's own (two starts may make the entries at once), and renamed over it, so a
// half-written entry never shows in the menu.
constexpr const char* kMakerScript = R"sh(exec 2>&1
set -e
export QM_TMP=".tmp.$$"
trap 'rm -f "$QM_LNK$QM_TMP" "$QM_LNK2$QM_TMP"' EXIT
awk '
function str(s,  out, i, c) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") c = "\\\\"; else if (c == "\n") c = "\\n"; else if (c == "\r") c = "\\r"; else if (c == "\t") c = "\\t"
    out = out c
  }
  return out
}
function arg(s,  out, i, c) {
  out = "\""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\"" || c == "`" || c == "$" || c == "\\") out = out "\\"; else if (c == "%") out = out "%"
    out = out c
  }
  return str(out "\"")
}
function entry(file, name, args, comment) {
  printf "[Desktop Entry]\nType=Application\nName=%s\nComment=%s\nExec=%s%s\nPath=%s\nTerminal=false\n", name, comment, arg(ENVIRON["QM_EXE"]), args, str(ENVIRON["QM_DIR"]) > file
  close(file)
}
BEGIN {
  entry(ENVIRON["QM_LNK"] ENVIRON["QM_TMP"], "Quillmere", "", "Quillmere 원격 데스크톱")
  entry(ENVIRON["QM_LNK2"] ENVIRON["QM_TMP"], "Quillvault", " --drive", "Quillvault 클라우드 드라이브")
}'
mv -fT "$QM_LNK$QM_TMP" "$QM_LNK"
mv -fT "$QM_LNK2$QM_TMP" "$QM_LNK2"
)sh";

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> start_menu_dir() {
  auto data = xdg_data_home();
  if (!data) return std::nullopt;
  return *data / "applications";
}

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
  const std::filesystem::path entry = *dir / "Quillmere.desktop";
  const std::filesystem::path drive_entry = *dir / "Quillvault.desktop";
  const std::string text = program.string();
  const std::optional<std::filesystem::path> marker = start_menu_marker_path();

  if (marker && path_exists(entry) && path_exists(drive_entry)) {
    auto made_for = platform::read_file(*marker, {.follow_link = false});
    if (made_for && core::is_valid_utf8(*made_for) && core::trim_white_space(*made_for) == text)
      return std::string(kStartMenuAlreadyMade);
  }

  QM_TRY(platform::create_dirs(*dir));

  platform::SpawnOptions options;
  options.env["QM_LNK"] = entry.string();
  options.env["QM_LNK2"] = drive_entry.string();
  options.env["QM_EXE"] = text;
  options.env["QM_DIR"] = program.has_parent_path() ? program.parent_path().string() : text;
  auto run = platform::run_capture("/bin/sh", {"-c", kMakerScript}, options);
  if (!run) return run.error();

  if (run->exit_code == 0 && path_exists(entry)) {
    if (marker) {
      (void)platform::create_dirs(marker->parent_path(), 0700);
      (void)platform::write_file_atomic(*marker, text);
    }
    return std::string(kStartMenuMade);
  }
  std::string report = core::lossy_utf8(run->output);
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
