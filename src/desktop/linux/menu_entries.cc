#include "desktop/menu_entries.h"

#include "desktop/autostart.h"
#include "desktop/start_menu.h"
#include "desktop/desktop_entry.h"
#include "platform/file_util.h"

namespace desktop {
namespace {

// Writes both desktop entries from the four QM_ variables; what it reports goes to standard error.
// Each entry is written beside its place, under a name of this run's own (two starts may make the
// entries at once), and renamed over it, so a half-written entry never shows in the menu.
constexpr const char* kMakerScript = R"sh(set -e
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

}  // namespace

const char* const kMenuEntryNames[2] = {"Quillmere.desktop", "Quillvault.desktop"};

std::optional<std::filesystem::path> start_menu_dir() {
  auto data = xdg_data_home();
  if (!data) return std::nullopt;
  return *data / "applications";
}

core::Result<platform::CapturedOutputs> run_menu_entry_maker(const platform::SpawnOptions& options) {
  return platform::run_capture_outputs("/bin/sh", {"-c", kMakerScript}, options);
}

// The desktop's own handler entry, so links open the program on a Linux desktop too.
core::Status write_url_handler_entry(const std::filesystem::path& program) {
  auto data = xdg_data_home();
  if (!data) return core::not_found("no data folder");
  const std::filesystem::path dir = *data / "applications";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Quillmere\nNoDisplay=true\nExec=" +
                            desktop_exec_argument(program.string()) + " %u\nMimeType=x-scheme-handler/quillmere;\n";
  QM_TRY(platform::create_dirs(dir));
  return platform::write_file_atomic(dir / "quillmere-url.desktop", entry);
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "Exec=" + desktop_exec_argument(program.string()) + " --tray\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / "quillmere.desktop";
}

}  // namespace desktop
