#include "platform/desktop_devices.h"

namespace platform {

core::Result<std::unique_ptr<PrimaryMonitor>> open_primary_monitor(const std::string&) {
  return open_win_primary_monitor();
}

core::Result<std::unique_ptr<DisplayModes>> open_display_modes(const std::string&) { return open_win_display_modes(); }

core::Result<std::unique_ptr<Clipboard>> open_clipboard(const std::string&) { return open_win_clipboard(); }

core::Result<std::unique_ptr<CursorReader>> open_cursor_reader(const std::string&) { return open_win_cursor_reader(); }

core::Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string&, ScreenAreaSource area) {
  return open_sendinput_injector(std::move(area));
}

}  // namespace platform
