// The process-wide cells through which threads other than the GUI thread reach the tray: the tray
// handle and the time of the last show. The main-window cell itself is update/main_window_cell.h
// (the relaunch reads it).
#pragma once

#include <cstdint>
#include <memory>

namespace platform {
class TrayShell;
}

namespace app {

// The tray cell: the tray thread's shell while the tray runs. Set by the tray thread once its
// window exists; taken out (and so cleared) by the main window's exit hook.
void set_tray_window(std::shared_ptr<platform::TrayShell> tray);
std::shared_ptr<platform::TrayShell> take_tray_window();

// When the main window was last shown by show_main_window, in milliseconds since 1970 (0: never).
void set_last_show_millis(std::uint64_t millis);
std::uint64_t last_show_millis();

}  // namespace app
