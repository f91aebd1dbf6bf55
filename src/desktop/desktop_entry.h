// Text forms of freedesktop desktop entries (the files that stand for shortcuts, autostart entries
// and link handlers on a Linux desktop).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace desktop {

// A value of type string: backslash, line feed, carriage return and tab written as escapes.
std::string desktop_string(std::string_view text);

// One argument of an Exec key, quoted: inside double quotes, with '"', '`', '$' and '\' escaped by
// a backslash and '%' doubled, then written as a string value.
std::string desktop_exec_argument(std::string_view argument);

// The desktop's folders, from the platform layer.
using platform::xdg_config_home;
using platform::xdg_data_home;

}  // namespace desktop
