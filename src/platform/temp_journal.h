// The journal of the temporary items the program made in folders that others may write to (the
// shared folders): each item's name and identity (local_files.h), recorded when the item is made
// or takes a temporary name, and dropped before it takes a name that is not temporary or once it
// is removed. The start-up clean-up (remove_unheld_temps) removes only what a record names: another
// account that renames a user's own tree to a temporary name it saw, or moves a killed run's
// leftover aside and takes its name, gives the tree a name but not the identity recorded.
//
// One journal per process, kept in memory and, once open_temp_journal has named its file, on disk
// too, where a later run of the same account finds it. Every call is safe from any thread; records
// are written through the descriptor opened at the start, so a thread that has taken another
// user's file rights (fs_identity.h) still writes the process's own journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/local_files.h"

namespace platform {

// Reads the records an earlier run left in `file` and keeps this run's there from now on. The file
// is read only when this account alone owns and may change it (one name, no link); it is written
// anew either way, with mode 0600. One run at a time keeps a file (a lock beside it, held until
// the process ends): another gets an error and keeps its records in memory alone. Once per
// process: a second call changes nothing. The caller
// runs it with the process's own file rights, in a folder of its own account.
core::Status open_temp_journal(const std::filesystem::path& file);

// Records the temporary item `name` of this identity (a later record of the name replaces it).
void record_temp(std::string_view name, const ItemIdentity& identity);
// Records the item open at `fd` under `name`, when it was made no earlier than `made_since`
// (item_time_now before it was made): a folder made by name and opened after can have been
// replaced in between by another item renamed there, which is then not recorded.
void record_made_temp(std::string_view name, int fd, std::int64_t made_since);
// Drops the record of `name`; on disk before it returns, so that a record never outlives the
// item's temporary name.
void forget_temp(std::string_view name);
// Whether `name` is recorded with this identity.
bool is_recorded_temp(std::string_view name, const ItemIdentity& identity);

}  // namespace platform
