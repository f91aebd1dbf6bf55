// The journal of the temporary items the program made in folders that others may write to (the
// shared folders): each item's name and identity (local_files.h). A record goes in before the item
// takes a temporary name, and is dropped only once the item has left the name for its final one or
// is removed. An item made under a temporary name cannot be named before it exists: the record
// before it stands for the item about to be made (file 0, the folder's volume and the time it is
// made after), and its identity follows as soon as it is made; share_places.h keeps these rules.
// The start-up clean-up (remove_unheld_temps) removes only what the records name: a record whose
// item never took the name removes nothing, and another account that renames a user's own tree to
// a temporary name it saw, or moves a killed run's leftover aside and takes its name, gives the
// tree a name but not the identity recorded. A name may be recorded with several identities at
// once (an exchange of two items leaves the name to the other one).
//
// One journal per process, kept in memory and, once open_temp_journal has named its file, on disk
// too, where a later run of the same account finds it. Every call is safe from any thread; records
// are written through the descriptor opened at the start, so a thread that has taken another
// user's file rights (fs_identity.h) still writes the process's own journal. A record is on disk
// before record_temp returns (unless a step fails: TempJournalNews); writers that record at the
// same moment share one flush. Drops are written at once and reach the disk with the next flush.
// The file is written anew with the live records alone whenever it has grown past a few times
// their size, with the process's own file rights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/file_util.h"
#include "platform/local_files.h"

namespace platform {

// What open_temp_journal found beside the records.
struct TempJournalOpening {
  // What stood under the lock's name or the journal's and was put out of the way (FileLock,
  // clear_for_file): an item that another account made there first, in a folder others may write
  // to, or one that is no file at all. No other account can keep a run from its journal.
  std::optional<DisplacedItem> lock_displaced;
  std::optional<DisplacedItem> journal_displaced;
  // Why the earlier file was not read (another account's, linked elsewhere, writable by others, or
  // not a file): it says nothing of this account's items and a fresh file took its place.
  std::optional<std::string> distrusted;
};

// What became of the file after the opening. No failed step counts as done: what it carried stays
// in memory, and the file is written whole with every live record at the next change; a rewrite
// that fails is tried again only after more and more changes (1, 2, 4, ... up to 1,024), and the
// file keeps taking records meanwhile where it can.
struct TempJournalNews {
  enum class Kind {
    AppendFailed,   // a record or a drop did not reach the file
    FlushFailed,    // the file's latest lines may not be on the disk
    RewriteFailed,  // the file could not be written whole (at a compaction, or to mend one of the above)
    WrittenWhole,   // after such failures, the file holds every live record again
  };
  Kind kind;
  core::Error error;  // none for WrittenWhole
};
using TempJournalReport = std::function<void(const TempJournalNews&)>;

// Reads the records an earlier run left in `file` and keeps this run's there from now on (written
// anew with the live records, mode 0600). One run at a time keeps a file (a lock beside it that
// only this account may hold, held until the process ends): another gets AlreadyExists and keeps
// its records in memory alone. A file of this account's that cannot be read (its content, however
// large, is read whole) is left as it is, for a later run to read: the error, and this run keeps
// its records in memory alone. Once per process: a second call changes nothing. The caller runs it
// with the process's own file rights, in a folder of its own account; the file is written with
// them from then on, whatever rights the writing thread has taken (fs_identity.h). `report` hears
// of every failed step and of the mend after it, on the thread of the change, without the
// journal's lock held.
core::Result<TempJournalOpening> open_temp_journal(const std::filesystem::path& file, TempJournalReport report = {});

// Records the temporary item `name` of this identity; on disk when it returns.
void record_temp(std::string_view name, const ItemIdentity& identity);
// Drops every record of `name`: its items have left it, or are removed.
void forget_temp(std::string_view name);
// Drops the record of `name` with this identity alone.
void forget_temp(std::string_view name, const ItemIdentity& identity);
// Whether `name` is recorded with this identity.
bool is_recorded_temp(std::string_view name, const ItemIdentity& identity);
// Every identity recorded under `name`, in the order recorded.
std::vector<ItemIdentity> recorded_temps(std::string_view name);

}  // namespace platform
