#include "platform/message_box.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "platform/linux/x11_message_dialog.h"
#include "platform/process.h"

namespace platform {
void show_message_box(std::string_view caption, std::string_view text, MessageIcon icon) {
  auto display = env_text("DISPLAY");
  if (display && !display->empty()) {
    if (auto zenity = find_in_path("zenity")) {
      auto pid = spawn_process(*zenity, {icon == MessageIcon::Warning ? "--warning" : "--info", "--no-markup",
                                         "--title=" + std::string(caption), "--text=" + std::string(text)});
      if (pid && wait_process(*pid)) return;
    }
    if (x11::show_message_dialog(*display, caption, text)) return;
  }
  std::string line = std::string(caption) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
