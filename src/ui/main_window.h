// The built-in main window: its start options, its state and its frame loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "core/channel.h"
#include "platform/tray_shell.h"

namespace ui {

struct GuiOptions {
  std::optional<app::InstanceLock> instance_lock;  // present only when this process owns the app slot
  std::optional<std::filesystem::path> screenshot;
  std::optional<std::string> link_peer_id;
  std::optional<std::string> start_tab;
  std::optional<std::string> link_secret;
  std::optional<std::string> notice;  // shown when another user's instance runs
  bool demo = false;
  bool tray = false;
  // The crash guard counted this start (this process owns the app slot): the window marks its
  // clean point after a minute and again when it closes.
  bool crash_guarded = false;
};

// Opens the window (title "Quillmere", 1180x740, at least 820x560, hidden with --tray while this
// process holds the instance lock) and runs its frame loop until it closes. Gives the exit code:
// 0, or 1 after "Error: ..." on standard error when the window cannot be opened.
int run_builtin_window(GuiOptions options);

}  // namespace ui
