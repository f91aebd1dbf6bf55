// The file calls through which the shared folders of the cloud drive reach the local file system.
// Errors carry the kind that core::errno_error gives the system's error and the system's text only;
// callers add context where they want it. Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace platform {

// What the file system says of one name.
struct FileStatus {
  bool is_dir = false;
  bool is_link = false;  // a symbolic link; only a status taken without following links says so
  bool is_regular = false;
  std::uint64_t size = 0;     // the file's length (a link's: the length of its target text)
  std::int64_t modified = 0;  // last modification in whole seconds since 1970; 0 for earlier times
  std::int64_t modified_ns = 0;  // the same in nanoseconds
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned permissions = 0;  // the mode's permission bits (07777)
  unsigned owner = 0;        // the owning user's id (POSIX; 0 on Windows, where a list decides)
  unsigned group = 0;        // the owning group's id (POSIX; 0 on Windows, where a list decides)
  std::uint64_t links = 1;   // the names the file has (hard links)
};

// What tells one item of the file system from every other, for as long as it exists and whatever
// its name becomes: a rename keeps it, and no one can give it to another item (Linux: device,
// inode and birth time from statx; Windows: volume serial number, file ID and creation time).
struct ItemIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::int64_t born = 0;  // the birth time in the unit of item_time_now
  bool operator==(const ItemIdentity&) const = default;
};

// The identity of an open file or folder. Unsupported where the file system keeps no birth time:
// an inode number alone comes back for a new item once the old one is gone.
core::Result<ItemIdentity> descriptor_identity(int fd);
// The identity of the item at `path`; a link there is the link's own.
core::Result<ItemIdentity> item_identity(const std::filesystem::path& path);
// The clock the file system takes birth times from, read now (a coarse clock: never later than the
// birth time of an item made after this call).
std::int64_t item_time_now();

// stat(2) when `follow_links`, else lstat(2).
core::Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links);

// One entry of a folder: its name as the file system stores it (any bytes but '/' and NUL) and its
// status, links not followed.
struct DirEntry {
  std::string name;
  FileStatus status;
};

// The entries of a folder in the order the file system gives them, without "." and "..". Each
// status comes from fstatat(AT_SYMLINK_NOFOLLOW) relative to the open folder, so no entry is opened;
// an entry whose status cannot be read (removed meanwhile) is left out.
core::Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& path);

// realpath(3): the absolute path with every link, "." and ".." resolved; the path must exist.
core::Result<std::filesystem::path> real_path(const std::filesystem::path& path);
// The target text of a symbolic link.
core::Result<std::string> read_link(const std::filesystem::path& path);

// Opens a regular file for reading, positioned at `offset` (past the end reads nothing). A folder
// fails at once with EISDIR; other files that are not regular (FIFOs, devices, sockets) are refused
// without waiting for a writer.
core::Result<core::UniqueFd> open_for_reading(const std::filesystem::path& path, std::uint64_t offset);
// fstat(2) of an open file.
// Opens the file for appending (every write goes to its end), making it when it is missing: with
// the usual rights of a new file, or exactly `exact_mode` when given. A link in the file's place is
// never followed, and nothing but a regular file is opened (a FIFO does not hold the open).
core::Result<core::UniqueFd> open_for_append(const std::filesystem::path& path,
                                             std::optional<unsigned> exact_mode = std::nullopt);
core::Result<FileStatus> descriptor_status(int fd);
// Positions an open file at `offset` from its start.
core::Status seek_from_start(int fd, std::uint64_t offset);
// True when this thread's file rights could open the existing file for writing (no link at its end
// is followed); the file is not changed.
core::Result<bool> can_write_in_place(const std::filesystem::path& path);
// One read(2) into `buffer`, going on after interruptions; 0 at the end of the file.
core::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer);

// mkdir(2): exactly one new folder; its parent must exist.
core::Status make_dir(const std::filesystem::path& path);
// unlink(2): a file or a link (never what the link names).
core::Status remove_file(const std::filesystem::path& path);
// Removes a folder with everything inside it, walking with openat and unlinkat and never following
// a link: a link inside is removed as a link. The first failure stops the walk (what was removed
// stays removed) and is the result.
core::Status remove_tree(const std::filesystem::path& path);
// rename(2): replaces an existing file at `to` in one step.
core::Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when nothing is at `to` (AlreadyExists else), in one step. Unsupported where the
// file system cannot.
core::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The two names trade their items in one step, whatever each is. Unsupported where the file system
// (or the system) cannot.
core::Status rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// How a rename meets an item at its destination.
enum class RenameOver {
  Replace,          // a file there is replaced in the same step (rename(2))
  ReplaceKeepingAccess,  // as Replace; on Windows the new file takes the replaced one's access list and
                         // attributes (ReplaceFile), which POSIX gives at Folder::make_file
  Refuse,           // AlreadyExists when anything is there; Unsupported where the system cannot tell
  Exchange,         // the two trade places; Unsupported where the system cannot
};

// A folder whose entries are made, renamed and removed by name. On Linux it is an open descriptor,
// which stays with the folder wherever the folder is moved, and no call follows a link at the name;
// on Windows it is the folder's path (a folder there cannot be moved while an item inside is open).
class Folder {
 public:
  // The folder at `path`; a link there is not followed.
  static core::Result<Folder> open(const std::filesystem::path& path);
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Where it was opened; it may lie elsewhere now.
  const std::filesystem::path& opened_at() const { return path_; }
  // The volume it lies on, as ItemIdentity counts volumes.
  core::Result<std::uint64_t> volume() const;
  core::Result<FileStatus> status(std::string_view name) const;
  core::Result<ItemIdentity> identity(std::string_view name) const;
  // A new regular file, empty, open for writing and holding its lock (flock), which tells
  // remove_unheld_temps that it is in use: with the permission bits, owner and group of `like`
  // where this thread may give them (a file that replaces another keeps them), else the usual
  // rights of a new file.
  core::Result<core::UniqueFd> make_file(std::string_view name, const std::optional<FileStatus>& like) const;
  // The same file made without a name (Linux: O_TMPFILE), which a crash leaves nowhere, and given
  // its name later with name_file. Unsupported, nothing made, where the system or the file system
  // cannot.
  core::Result<core::UniqueFd> make_unnamed_file(const std::optional<FileStatus>& like) const;
  core::Status name_file(int fd, std::string_view name) const;
  // mkdir(2): exactly one new folder.
  core::Status make_folder(std::string_view name) const;
  // A file or a link (never what it names), or a folder with everything inside it, walking with
  // openat and unlinkat and never following a link. The first failure stops the walk (what was
  // removed stays removed) and is the result.
  core::Status remove(std::string_view name) const;
  // Renames the entry `name` to `to_name` in the folder `to` (this one or another of the volume).
  core::Status rename(std::string_view name, const Folder& to, std::string_view to_name, RenameOver over) const;
  // Flushes the folder, so that a name just made or renamed in it survives a power cut.
  void sync() const;
#ifndef _WIN32
  int descriptor() const { return fd_.get(); }
#endif

 private:
  Folder() = default;
  std::filesystem::path path_;
#ifndef _WIN32
  core::UniqueFd fd_;
#endif
};

// Copies the item at `from` to the new name `to` (its parent must exist, the name must not): a
// file, a folder with everything in it, or a link, which stays a link with the same target text
// (never followed, inside or at the top). Items keep their permission bits exactly, whatever the
// umask (the set-user-id and set-group-id bits only where the copy keeps the owner or the group, as
// `cp -a` does), and their modification times; the program's temporary items inside (a write or
// copy under way there, what a killed run left) are not copied. Everything copied is on disk when
// it returns: each file and folder it made is flushed (as soon as it is whole, on threads of its
// own while the copy goes on, many at once), and the folder it made the copy in; nothing else is.
// While it works it holds the lock of `to`, so remove_unheld_temps leaves it alone. `made`, when
// given, is called with the top item open (a file or a folder, not a link) as soon as it is made,
// before anything goes into it. After a failure what was made stays for the caller to remove.
// Unsupported where the system has no such copy.
core::Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<void(int fd)>& made = {});
// The same into the entry `to_name` of the folder `to`, wherever it lies now.
core::Status copy_tree(const std::filesystem::path& from, const Folder& to, std::string_view to_name,
                       const std::function<void(int fd)>& made = {});

// Whether this thread's file rights could remove the item and everything inside it, decided from
// the rights themselves without writing anything: write and search rights on its folder and on
// every non-empty folder inside, and in folders with the sticky bit, the user's own entries (or
// folder) only. Links are not followed.
core::Status check_removable(const std::filesystem::path& path);

// Removes the temporary items anywhere below `root` that an earlier run of the program made as
// this thread's file user, and whose lock no one holds: what a write, copy or move killed midway
// left. An item goes only when its name carries the program's key and the temporaries' journal
// allows it (share_places.h's leftover_of: the name and the item's identity are recorded, or the
// item was about to be made there and is still empty), whose records then go too: a name anyone
// can read and copy, also onto another item of the same user's, is not enough. This run's own items
// are left alone (a request may still use them). Links are not followed. The number removed.
std::size_t remove_unheld_temps(const std::filesystem::path& root);

}  // namespace platform
