#include "platform/desktop_devices.h"

namespace platform {

core::Result<std::unique_ptr<PrimaryMonitor>> open_primary_monitor(const std::string& display) {
  return open_x11_primary_monitor(display);
}

core::Result<std::unique_ptr<DisplayModes>> open_display_modes(const std::string& display) {
  return open_xrandr_display_modes(display);
}

core::Result<std::unique_ptr<Clipboard>> open_clipboard(const std::string& display) {
  return open_x11_clipboard(display);
}

core::Result<std::unique_ptr<CursorReader>> open_cursor_reader(const std::string& display) {
  return open_x11_cursor_reader(display);
}

core::Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display, ScreenAreaSource area) {
  return open_xtest_injector(display, std::move(area));
}

}  // namespace platform
