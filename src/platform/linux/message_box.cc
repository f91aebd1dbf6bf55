#include "platform/message_box.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "platform/process.h"

namespace platform {
namespace {

std::optional<std::filesystem::path> find_in_path(const char* name) {
  auto path = env_text("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

void show_message_box(std::string_view caption, std::string_view text, MessageIcon icon) {
  auto display = env_text("DISPLAY");
  if (display && !display->empty()) {
    if (auto zenity = find_in_path("zenity")) {
      auto pid = spawn_process(*zenity, {icon == MessageIcon::Warning ? "--warning" : "--info", "--no-markup",
                                         "--title=" + std::string(caption), "--text=" + std::string(text)});
      if (pid && wait_process(*pid)) return;
    }
    if (auto xmessage = find_in_path("xmessage")) {
      auto pid = spawn_process(*xmessage, {"-center", "-title", std::string(caption), "-buttons", "OK:0",
                                           std::string(text)});
      if (pid && wait_process(*pid)) return;
    }
  }
  std::string line = std::string(caption) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
