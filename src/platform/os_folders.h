// What the folder lookups (known_folders.cc) ask of the operating system itself; one
// implementation per system (linux/os_folders.cc).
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

}  // namespace platform::os
