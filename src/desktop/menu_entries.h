// What differs between the desktops for the program's menu entries and link handler: where the
// menu keeps its entries, what they are called, the child program that writes them, and the files
// besides the registry that make links and autostart work (linux/ and win/ menu_entries.cc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/process.h"

namespace desktop {

// The file names of the two menu entries ("Quillmere", and "Quillvault" that starts the program
// with --drive) in start_menu_dir().
extern const char* const kMenuEntryNames[2];

// Runs the program that writes both entries from QM_LNK, QM_LNK2, QM_EXE and QM_DIR in `options`;
// what it reports on standard error explains a failure.
core::Result<platform::CapturedOutputs> run_menu_entry_maker(const platform::SpawnOptions& options);

// The desktop's own entry that opens quillmere: links with the program, where the registry alone
// does not do it (Linux); nothing to do on Windows.
core::Status write_url_handler_entry(const std::filesystem::path& program);

// The desktop's own autostart entry for `program` (Linux; the registry's Run value alone on
// Windows, where autostart_entry_path() gives nothing).
std::string autostart_entry_text(const std::filesystem::path& program);

}  // namespace desktop
