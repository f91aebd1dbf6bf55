// Retired program files. A running program file is never written to: every road that replaces it
// renames a new file over its path, keeping the old one under a retired name beside it until no
// process runs from it any more. Every start then deletes what earlier updates retired.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "update/file_system.h"

namespace update {

// A free path beside the program to move (or link) the program file to: the path with its
// extension replaced by "exe.old" (quillmere.exe.old) when nothing is there or what is there could
// be deleted as a file, else "exe.old-{ms}" with the current time in milliseconds since 1970 (0
// for a clock before 1970). Never fails.
std::filesystem::path retired_exe_path(const std::filesystem::path& program, FileSystem& files = real_file_system(),
                                       core::Clock& clock = core::system_clock());

// The same for a file that ships beside the program (`name`, a plain file name such as
// quillmere.com): "exe.old-{name}" (quillmere.exe.old-quillmere.com), else "exe.old-{name}-{ms}";
// the program's name first, so the clean-up below deletes it too.
std::filesystem::path retired_shipped_file_path(const std::filesystem::path& program, std::string_view name,
                                                FileSystem& files = real_file_system(),
                                                core::Clock& clock = core::system_clock());

// Run by the program's entry right after it collected its arguments, before any mode: prunes the
// retired files that the installed state of the program's bundle folder lists (prune_old_files),
// then deletes, as files and never recursively, every entry of the program folder whose name
// begins with the program's file name and ".old" (letter case significant; names compared as text
// with ill-formed bytes read as U+FFFD). One attempt per entry: a file that cannot be deleted, or a
// folder of such a name, stays for a later start. Never fails and logs nothing.
void cleanup_retired_files(FileSystem& files = real_file_system());

}  // namespace update
