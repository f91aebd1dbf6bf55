// The changes the program makes in the shared folders, and the two rules that keep them whole, kept
// here alone. Shared folders are folders that others may write to, where the connections of this
// process work side by side, and where a run may be killed at any step.
//
// Places. Every change of a name there (a new file taking its name, a new folder, a removal, a
// rename or an exchange, a copy made under a new name) is made through a PlaceHold of the places it
// changes, kept for its whole step. A hold covers its places, every folder above them and
// everything below them: a change of a folder (a MOVE, DELETE or COPY over it, the removal of what
// it replaced included) keeps every change below it out until its step is done, and a change
// below that waits finds the tree as that step left it (a folder moved away: NotFound). Holds are
// of local paths as the storage resolved them (links followed), shared by every storage of the
// process, taken all at once and in the order asked: a change that waits keeps later ones that
// overlap it from going first. A thread takes one hold at a time. Work whose pace the disk sets
// keeps its hold throughout (a copy); work whose pace a peer sets does not (a PUT's body fills its
// temporary file unheld, and only the making of that file and its commit hold the name).
//
// Temporaries. An item under one of the program's temporary names (file_util.h) is made, renamed
// and removed here alone, through the folder it lies in (local_files.h's Folder): a folder moved
// meanwhile takes it along, and its removal still finds it. The temporaries' journal
// (temp_journal.h) follows every such item, so that a run killed at any step leaves nothing hidden
// for good:
//  - before an item is made under a temporary name, the journal records the item about to be made
//    (file 0, the folder's volume and the time); as soon as it is made, before anything goes into
//    it, its identity replaces that record;
//  - before an item takes a temporary name by a rename, an exchange or a link (a file made without
//    a name, as a write's is where the file system can), its identity is recorded under that name;
//  - the record of a temporary name that an item leaves for a final one goes once the final name is
//    on disk (its folder flushed), and the records of a name go once its item is removed.
// The start-up clean-up (remove_unheld_temps, local_files.h) asks leftover_of what the journal
// allows: an item it records whole, or one it records as about to be made while the item is still
// empty (a run killed right after making it). Every record is on disk before the step it guards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/local_files.h"

namespace platform {

// True when `path` is `folder` or lies below it; both are real paths. Windows compares names
// without regard to letter case and takes either slash as a separator.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// A change's hold on its places, from construction (which waits for them) to destruction. The
// changes are its methods; each place they name must lie within the hold (InvalidInput else).
class PlaceHold {
 public:
  explicit PlaceHold(std::vector<std::filesystem::path> places);
  ~PlaceHold();
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;

  // Whether `path` lies within one of the held places.
  bool covers(const std::filesystem::path& path) const;

  // One new folder at `path`.
  core::Status make_folder(const std::filesystem::path& path) const;
  // The item at `path`: a file or link, or a folder with everything inside.
  core::Status remove(const std::filesystem::path& path) const;
  core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to, RenameOver over) const;
  // copy_tree (local_files.h) of `from` to the new name `to`; what a failed copy made goes again.
  // Unsupported, with nothing made, where the system has no such copy.
  core::Status copy(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // How many changes of the process wait for their places (tests watch it).
  static std::size_t waiting();

 private:
  std::vector<std::filesystem::path> places_;
  std::uint64_t ticket_ = 0;
};

// A new file filled under a temporary name beside the file it is to replace (or make), and then
// given that name in one rename: a reader sees the old content or the new, never a mix, and a
// failure leaves the old file whole. Dropped without a commit, the temporary file goes.
class TempFile {
 public:
  // Makes the temporary file in the folder of `target`, holding the target's place meanwhile. A
  // file that replaces a regular file keeps its permission bits, owner and group where this thread
  // may give them (on Windows its access list, at the commit).
  static core::Result<TempFile> begin(const std::filesystem::path& target);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() { discard(); }

  core::Status write(std::string_view bytes);
  int descriptor() const { return fd_.get(); }
  const std::string& temp_name() const { return name_; }

  // Flushes the file and gives it the target's name in the folder that lies at the target's path
  // now, replacing a file there; `hold` covers the target. NotFound when no folder lies there any
  // more (moved away meanwhile). After a failure the temporary file is gone.
  core::Status commit(const PlaceHold& hold);
  // What `unchanged` is asked of: the target's status without following a link, none for no item.
  using TargetCheck = std::function<bool(const std::optional<FileStatus>&)>;
  // commit() only while `unchanged` holds of the target, asked right before the replacing rename.
  // A missing target must still be missing at the rename, which never replaces then. An existing
  // one is traded for the new file in one step where the system can, and `unchanged` is asked once
  // more of the item the trade took away: when that is not the one the first answer saw (a writer
  // outside the program replaced the file in between), it is traded back. Elsewhere a change
  // between the question and the rename goes unseen. False: nothing was replaced and the temporary
  // file is gone.
  core::Result<bool> commit_if(const PlaceHold& hold, const TargetCheck& unchanged);

 private:
  TempFile(std::shared_ptr<const Folder> folder, std::string name, std::filesystem::path target, core::UniqueFd fd)
      : folder_(std::move(folder)), name_(std::move(name)), target_(std::move(target)), fd_(std::move(fd)) {}
  // Flushes and closes the file.
  core::Status close();
  // Closes the file and removes what the temporary name holds, unless nothing is left there.
  void discard();

  std::shared_ptr<const Folder> folder_;
  std::string name_;
  std::filesystem::path target_;
  core::UniqueFd fd_;
  bool left_ = false;  // the temporary name holds nothing of this file's any more
};

// What the journal lets the start-up clean-up do with an earlier run's item under a temporary name.
enum class Leftover {
  Keep,           // no record names it
  Remove,         // recorded with its identity
  RemoveIfEmpty,  // recorded as about to be made, and made then: a run killed before it recorded it
};
Leftover leftover_of(std::string_view name, const ItemIdentity& identity);

}  // namespace platform
