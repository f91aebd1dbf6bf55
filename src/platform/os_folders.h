// What the folder lookups (known_folders.cc) ask of the operating system itself; one
// implementation per system (linux/os_folders.cc, win/os_folders.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::os {

// Makes the folder when it is missing, open to this user only; true when it then is a real folder
// of this user that nobody else can open.
bool make_private_dir(const std::filesystem::path& p);
// A short text that tells this user's account apart from others on the machine (the user id).
std::string account_tag();
// The machine's own name, when it is valid UTF-8.
std::optional<std::string> host_name();
// The running program's file; empty when the system does not tell.
std::filesystem::path program_file();
// The environment variable's value as the system holds it (on Windows converted to UTF-8), or
// nothing when it is not set.
std::optional<std::string> environment(const char* name);
// Sets the variable for this process and the programs it starts from now on; nothing removes it.
void set_environment(const char* name, const std::optional<std::string>& value);

// Where the shared folders are when their variable (ProgramData, APPDATA, LOCALAPPDATA,
// ProgramFiles) is not set: the system's own answer on Windows, the usual Linux places here.
enum class SystemFolder { ProgramData, AppData, LocalAppData, ProgramFiles };
std::optional<std::filesystem::path> system_folder(SystemFolder folder);

}  // namespace platform::os
