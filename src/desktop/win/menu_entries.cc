#include "desktop/menu_entries.h"

#include "desktop/autostart.h"
#include "desktop/start_menu.h"

#include "platform/known_folders.h"
#include "platform/os_folders.h"

namespace desktop {
namespace {

// Writes both shortcuts, replacing existing ones.
constexpr const char* kMakerScript =
    "foreach($l in @(@($env:QM_LNK,'','Quillmere 원격 데스크톱'),@($env:QM_LNK2,'--drive','Quillvault 클라우드 "
    "드라이브'))){$s=(New-Object -ComObject WScript.Shell).CreateShortcut($l[0]);$s.TargetPath=$env:QM_EXE;"
    "$s.Arguments=$l[1];$s.WorkingDirectory=$env:QM_DIR;$s.IconLocation=$env:QM_EXE+',0';$s.Description=$l[2];"
    "$s.Save()}";

}  // namespace

const char* const kMenuEntryNames[2] = {"Quillmere.lnk", "Quillvault.lnk"};

// The user's Start-menu programs folder below APPDATA.
std::optional<std::filesystem::path> start_menu_dir() {
  auto app_data = platform::app_data_dir();
  if (!app_data) return std::nullopt;
  return *app_data / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

core::Result<platform::CapturedOutputs> run_menu_entry_maker(const platform::SpawnOptions& options) {
  return platform::run_capture_outputs(platform::resolve_console_program("powershell"),
                                       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                        kMakerScript},
                                       options);
}

// The registry's handler is the only one Windows needs.
core::Status write_url_handler_entry(const std::filesystem::path&) { return {}; }

std::string autostart_entry_text(const std::filesystem::path&) { return {}; }

std::optional<std::filesystem::path> autostart_entry_path() { return std::nullopt; }

}  // namespace desktop
