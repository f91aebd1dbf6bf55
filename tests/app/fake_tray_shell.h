// A tray shell for tests: records what the tray window asks of it and answers as scripted.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray_shell.h"

namespace app_test {

class FakeTrayShell : public platform::TrayShell {
 public:
  // What a failed add says: the Windows shell's words by default.
  std::string failure = "'Shell_NotifyIcon' failed";
  core::Status add_icon(const platform::TrayPicture& picture, std::string_view tooltip) override {
    ++adds;
    last_picture = picture;
    last_tooltip = std::string(tooltip);
    if (fail_add) return core::io_error(failure);
    shown = true;
    return {};
  }
  void delete_icon() override {
    ++deletes;
    shown = false;
  }
  bool icon_shown() override { return shown; }
  std::optional<platform::IconRect> icon_rect() override { return rect; }
  platform::ScreenPoint cursor_position() override { return cursor; }
  core::Result<std::uint32_t> track_menu(const std::vector<platform::TrayMenuItem>& items,
                                         platform::ScreenPoint at) override {
    ++menus;
    menu_items = items;
    menu_at = at;
    if (fail_menu) return core::io_error("no menu");
    return choice;
  }
  std::chrono::milliseconds double_click_time() override { return std::chrono::milliseconds(500); }
  void run(const std::function<void(platform::TrayEvent)>&, std::chrono::milliseconds) override {}
  void quit() override { ++quits; }

  // Scripted answers.
  bool fail_add = false;
  bool fail_menu = false;
  std::uint32_t choice = 0;
  std::optional<platform::IconRect> rect;
  platform::ScreenPoint cursor{7, 9};

  // What was asked.
  int adds = 0;
  std::atomic<int> deletes{0};
  std::atomic<int> quits{0};
  int menus = 0;
  bool shown = false;
  platform::TrayPicture last_picture;
  std::string last_tooltip;
  std::vector<platform::TrayMenuItem> menu_items;
  platform::ScreenPoint menu_at;
};

}  // namespace app_test
