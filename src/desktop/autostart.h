// Starting the program hidden at sign-in: the per-user Run value "Quillmere" and, for the Linux
// desktop, the matching XDG autostart entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace desktop {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "Quillmere";

// The Run value's data: the quoted program path followed by " --tray".
std::string autostart_command(const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart/quillmere.desktop; nothing without a home folder.
std::optional<std::filesystem::path> autostart_entry_path();

// True when the Run value exists and is a text value.
bool autostart_enabled();

// Writes the Run value for `program` and the autostart entry that starts it with --tray.
// Both are attempted; the first error is returned.
core::Status enable_autostart(const std::filesystem::path& program);
// Deletes the Run value and the autostart entry. Both are attempted; the first error is returned.
core::Status disable_autostart();

}  // namespace desktop
