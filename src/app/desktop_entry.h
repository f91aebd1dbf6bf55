// Text forms of freedesktop desktop entries (the files that stand for shortcuts, autostart entries
// and link handlers on a Linux desktop).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// A value of type string: backslash, line feed, carriage return and tab written as escapes.
std::string desktop_string(std::string_view text);

// One argument of an Exec key, quoted: inside double quotes, with '"', '`', '$' and '\' escaped by
// a backslash and '%' doubled, then written as a string value.
std::string desktop_exec_argument(std::string_view argument);

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config; nothing without a home folder.
std::optional<std::filesystem::path> xdg_config_home();
// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share; nothing without a home folder.
std::optional<std::filesystem::path> xdg_data_home();

}  // namespace app
