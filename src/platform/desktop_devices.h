// The devices of this computer's desktop by the system's own means, for the host: on Linux those
// of the X display `display` (empty: DISPLAY), on Windows those of the input desktop (`display`
// plays no part there).
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/clipboard.h"
#include "platform/cursor.h"
#include "platform/display_modes.h"
#include "platform/input_injector.h"
#include "platform/primary_monitor.h"

namespace platform {

core::Result<std::unique_ptr<PrimaryMonitor>> open_primary_monitor(const std::string& display);
core::Result<std::unique_ptr<DisplayModes>> open_display_modes(const std::string& display);
core::Result<std::unique_ptr<Clipboard>> open_clipboard(const std::string& display);
core::Result<std::unique_ptr<CursorReader>> open_cursor_reader(const std::string& display);
// Pointer positions within `area`, asked at every move.
core::Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display, ScreenAreaSource area);

}  // namespace platform
