// The program's two entries in the desktop's application menu ("Quillmere", and "Quillvault" that
// starts it with --drive), made once per program path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace desktop {

inline constexpr const char* kStartMenuMade = "시작 메뉴에 등록함";
inline constexpr const char* kStartMenuAlreadyMade = "이미 등록됨";

// The applications folder of the desktop's menu: $XDG_DATA_HOME/applications, by default
// ~/.local/share/applications; nothing without a home folder.
std::optional<std::filesystem::path> start_menu_dir();

// start-menu.txt in the per-user data folder (platform::user_data_dir): %LOCALAPPDATA%\Quillmere
// (on Linux ~/.local/share/Quillmere), or, without any, the same private folder in the temporary
// folder as the instance lock files. It holds the program path the entries were last made for.
// Nothing when there is no such folder: the entries are then made at every call.
std::optional<std::filesystem::path> start_menu_marker_path();

// Makes or refreshes both menu entries for `program`, unless both exist and the marker already
// names it. The value is "시작 메뉴에 등록함" (made now) or "이미 등록됨" (nothing to do); the error's
// message is the text to show. The entries are written by a child process (/bin/sh), which gets
// the paths as QM_LNK, QM_LNK2, QM_EXE and QM_DIR; blocks until it ends.
core::Result<std::string> create_start_menu_shortcuts(const std::filesystem::path& program);

// create_start_menu_shortcuts for the running program file.
core::Result<std::string> register_start_menu();

// Thread body: register_start_menu with its result dropped. Run detached beside the main window.
void register_shortcut_thread();

}  // namespace desktop
