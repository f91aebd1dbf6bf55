// A picture of the development UI program's window, taken without anybody at the screen: the
// program is started in preview mode, its main window waited for and copied, and the program ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/desktop_windows.h"

namespace app {

// How long the program has to show a window, how often it is looked for, how much area counts as
// the main window rather than a splash, and how long the window is given to settle.
inline constexpr std::chrono::milliseconds kPreviewWindowDeadline{30'000};
inline constexpr std::chrono::milliseconds kPreviewSearchInterval{300};
inline constexpr std::int64_t kPreviewMinimumArea = 40'000;
inline constexpr std::chrono::milliseconds kPreviewSettleTime{6'000};

// Starts `program` with `args` and "--preview", waits for its window, writes the window's picture
// to `output` (in the format of its extension) and ends the program. True when the file was
// written; every failure gives false without a message. Blocks the calling thread for at least 6.3 s.
bool preview_screenshot(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& output);

// The same on a given desktop connection and clock.
bool preview_screenshot(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& output, platform::DesktopWindows& desktop, core::Clock& clock);

}  // namespace app
