// Where the program's companion files lie: the separate UI program beside this one or in an
// installed bundle folder, and the UI project's build output for development builds.
#pragma once

#include <filesystem>
#include <optional>

#include "update/install_layout.h"

namespace update {

inline constexpr const char* kUiProgramName = "quillmere_ui.exe";

// The UI program to hand a normal start to: beside the running program, else in the bundle folder
// (the one recorded by a per-user bundle install in this process, else the per-user one) when that
// folder also holds the installed-state file. Never in a development build.
std::optional<std::filesystem::path> find_ui_executable();
// The UI project's build output of a development build, searched upwards from the program folder.
std::optional<std::filesystem::path> dev_ui_executable();

}  // namespace update
