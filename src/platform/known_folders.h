// The folders and names the program takes from its environment. The Windows variable names are
// kept as inputs (ProgramData, APPDATA, LOCALAPPDATA, ...), so a test or a start script points them
// at any folder. Where one is not set at all, a Linux user gets the Linux equivalent:
//
//   APPDATA      -> $XDG_CONFIG_HOME, else ~/.config       (nothing without HOME)
//   LOCALAPPDATA -> $XDG_DATA_HOME, else ~/.local/share    (nothing without HOME)
//   ProgramData  -> /var/lib
//   ProgramFiles -> /opt
//   USERPROFILE  -> HOME (also when USERPROFILE is empty or not text)
//   COMPUTERNAME -> the host name
//
// A Windows variable that is set but empty or not valid text gives nothing, as on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The variable's value when it is set and valid UTF-8 text; nothing otherwise.
std::optional<std::string> env_text(const char* name);
// Sets the variable for this process and the programs it starts from now on; nothing removes it.
void set_env_text(const char* name, const std::optional<std::string>& value);

// The system's temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// $XDG_CONFIG_HOME / $XDG_DATA_HOME when set to an absolute path, else ~/.config / ~/.local/share;
// nothing without a home folder.
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_data_home();

// ProgramData / APPDATA / LOCALAPPDATA / USERPROFILE / SystemRoot / ProgramFiles, or their Linux
// equivalents above.
std::optional<std::filesystem::path> program_data_dir();
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> user_profile_dir();
std::optional<std::filesystem::path> system_root_dir();
std::optional<std::filesystem::path> program_files_dir();

// A folder of the system temporary folder that belongs to this user alone, for files that would
// lie in the per-user data folder when there is none (lock files, start counters, chunk cache).
// Every user can write to the temporary folder, so another user could plant a folder or a link
// there through which this process (perhaps root) would write. A folder is used only when it is a
// real folder (not a link) owned by this user and closed to everyone else: "Quillmere" when it is
// that or can be made so (created 0700), else "Quillmere-{uid}" by the same rule; nothing when
// neither is.
std::optional<std::filesystem::path> private_temp_dir();

// The program's per-user data folder: LOCALAPPDATA (or its Linux equivalent) joined with
// "Quillmere", not created here; without either, private_temp_dir().
std::optional<std::filesystem::path> user_data_dir();

// COMPUTERNAME (else the host name) and USERNAME (else USER), when valid text.
std::optional<std::string> computer_name();
std::optional<std::string> user_name();

// The path of the running program file as it was when the process started. On Linux the link
// /proc/self/exe follows a renamed file, so the path is read once, on the first call; the entry
// point calls this first thing so later calls see the start-up path.
const std::filesystem::path& program_path();

}  // namespace platform
