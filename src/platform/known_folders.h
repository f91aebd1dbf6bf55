// The folders and names the program takes from its environment. The Windows variable names are
// kept as inputs (ProgramData, APPDATA, LOCALAPPDATA, ...), so a test or a start script points them
// at any folder; where one is unset the fallbacks below apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set and valid UTF-8 text; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// The system's temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// ProgramData / APPDATA / LOCALAPPDATA / USERPROFILE / SystemRoot / ProgramFiles, when set.
std::optional<std::filesystem::path> program_data_dir();
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> user_profile_dir();
std::optional<std::filesystem::path> system_root_dir();
std::optional<std::filesystem::path> program_files_dir();

// COMPUTERNAME and USERNAME, when set and valid text.
std::optional<std::string> computer_name();
std::optional<std::string> user_name();

// The path of the running program file as it was when the process started. On Linux the link
// /proc/self/exe follows a renamed file, so the path is read once, on the first call; the entry
// point calls this first thing so later calls see the start-up path.
const std::filesystem::path& program_path();

}  // namespace platform
