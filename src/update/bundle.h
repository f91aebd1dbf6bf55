// Where the program's companion files lie: the separate UI program beside this one or in an
// installed bundle folder, and the UI project's build output for development builds.
#pragma once

#include <filesystem>
#include <optional>

namespace update {

inline constexpr const char* kUiProgramName = "quillmere_ui.exe";
inline constexpr const char* kInstalledStateName = "quillmere-dist.json";

// True when the running program lies below a target/debug or target/release folder (ASCII letter
// case ignored; either separator).
bool is_dev_build();
bool is_dev_build_path(const std::filesystem::path& program);

// %LOCALAPPDATA%\Quillmere\app, when LOCALAPPDATA is set; the folder need not exist.
std::optional<std::filesystem::path> per_user_bundle_dir();

// The process-wide bundle folder recorded by a per-user bundle install: set once (the first
// setting wins), never cleared. Safe from any thread.
void set_bundle_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> bundle_dir();

// The UI program to hand a normal start to: beside the running program, else in the bundle folder
// when that folder also holds the installed-state file. Never in a development build.
std::optional<std::filesystem::path> find_ui_executable();
// The UI project's build output of a development build, searched upwards from the program folder.
std::optional<std::filesystem::path> dev_ui_executable();

}  // namespace update
