#include "app/desktop_entry.h"

#include "platform/known_folders.h"

namespace app {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const std::filesystem::path& below_home) {
  if (auto value = platform::env_text(variable); value && std::filesystem::path(*value).is_absolute())
    return std::filesystem::path(*value);
  auto home = platform::env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / below_home;
}

}  // namespace

std::string desktop_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return desktop_string(quoted);
}

std::optional<std::filesystem::path> xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace app
