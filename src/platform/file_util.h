// Whole-file reads, crash-safe replacement and advisory locks between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/local_files.h"

namespace platform {

// The largest small record (settings, registry hive, marker, key file) the program reads whole.
inline constexpr std::uint64_t kSmallFileCap = 16u << 20;

struct ReadOptions {
  // Larger files are refused rather than read.
  std::uint64_t max_bytes = kSmallFileCap;
  // False where the file lies in a folder that others can write to: a planted link is refused.
  bool follow_link = true;
  // Only a file owned by this account or root, with one link and writable by nobody else, is
  // read: in a folder a group may write, a file someone else put there, linked there or may
  // change says nothing of what this program wrote.
  bool trusted_owner_only = false;
};

// Reads a whole regular file. Never blocks on a FIFO or a device and never reads without end: a
// path that is not a regular file, or a file over the cap, is an error.
core::Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

// A regular file mapped read-only and kept mapped until the process ends, for large read-only
// data that many users share (font files): its pages come from the page cache as they are touched,
// nothing is copied. Empty when the file cannot be opened or mapped, or is empty.
std::string_view map_file_for_process(const std::filesystem::path& path);

// What a replaced file's permission becomes.
enum class ReplacedMode {
  Given,          // always `mode`
  Keep,           // the old file's permission (and owner and group where allowed); a new file gets
                  // `mode` narrowed by the umask
};

// Writes every byte to the descriptor, going on after short writes and interruptions.
core::Status write_all(int fd, std::string_view bytes);

// Replaces the file's content so that a reader sees either the old or the new content, never a
// mix: a temporary file in the same folder is written, flushed to disk and renamed over the target.
// `mode` is the permission of the file (not narrowed by the umask); `group`, when given, its group
// (a group this process may give: root, or one it belongs to).
core::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                               ReplacedMode replaced = ReplacedMode::Given, std::optional<unsigned> group = std::nullopt);

// Rewrites an existing regular file of one link (never through a link) with `bytes`, flushed to
// disk: for a file this account may write but not replace, such as another account's file in a
// folder with the sticky bit. A reader may see a mix while it runs: the caller keeps writers apart
// and its readers tell a torn read from a written one.
core::Status overwrite_in_place(const std::filesystem::path& path, std::string_view bytes);

// A file replaced so that a reader sees either the old or the new content, never a mix, and a
// failure leaves the old file whole: the new content goes to a temporary file in the target's
// folder, which commit() flushes to disk and renames over the target. Dropped without a commit,
// the temporary file is removed. The temporary file's name holds no part of the target's (so any
// name that fits the folder can be replaced) and is told by is_replacement_temp_name.
class FileReplacement {
 public:
  // Makes the temporary file beside `target` with the permission that `replaced` gives, in `group`
  // when one is given.
  static core::Result<FileReplacement> begin(const std::filesystem::path& target, unsigned mode,
                                             ReplacedMode replaced = ReplacedMode::Given,
                                             std::optional<unsigned> group = std::nullopt);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  ~FileReplacement();

  core::Status write(std::string_view bytes);
  // The temporary file, open for writing until the commit, and its path.
  int descriptor() const { return fd_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  // Flushes the temporary file, renames it over the target and flushes the folder. After a failed
  // commit the temporary file is gone and the target is as it was.
  core::Status commit();

 private:
  FileReplacement(std::filesystem::path target, std::filesystem::path temp, int fd);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// Copies a program file to `to` (created or truncated, never through a link in its place), flushed
// to the disk, and on Linux with mode 0755 whatever the umask: a program file without exec bits
// never starts as a service.
core::Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary items' names: the program's own can be told from any other name, also from one
// that someone planted or renamed to look like them, by a MAC under a key that only the program
// holds (set_temp_name_key; until it is set, a random key of this run).
//
// True for the names of FileReplacement's temporary files and the other temporary items, made by
// any run that held the same key.
bool is_replacement_temp_name(std::string_view name);
// True for the names this run made: items that a request of this process may still be using.
bool is_this_runs_temp_name(std::string_view name);
// A fresh name of that form, for other work that must finish before it takes its real name.
std::string new_replacement_temp_name();
// A name as an earlier run with the same key would have made it (tests of the clean-up).
std::string temp_name_of_another_run();
// The key of the names from now on; names made under the earlier key are no longer the program's.
// The caller keeps it where only the program's own account can read it.
void set_temp_name_key(std::string_view key);

// Creates the folder and its missing parents; a new folder gets `mode`. A failure carries the
// system's text only.
core::Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// What stood under the name that one of this account's own files was to take (a lock, a journal),
// in a folder others may write to, and was put out of the way.
struct DisplacedItem {
  enum class Kind { File, Folder, Link, Other };  // Other: a FIFO, a socket or a device
  Kind kind = Kind::File;
  unsigned owner = 0;  // the account whose item it was
  // Where a folder went: moved aside, with what it holds, to this fresh name beside its old one.
  // Empty for anything else, which was removed (a link itself, never what it leads to).
  std::string moved_to;
};

// Frees the name of `file` for a regular file: anything else there is put out of the way through
// its folder's descriptor, as DisplacedItem says, never following a link. Nothing for a free name
// or a regular file, which the caller replaces or keeps; nothing on Windows, whose folders of the
// program admit no other account's items.
core::Result<std::optional<DisplacedItem>> clear_for_file(const std::filesystem::path& file);

// How long a FileLock waits for a lock that someone else holds.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// An exclusive advisory lock (flock) held on a lock file for the object's life. Waits at most
// `wait` for a lock that another process holds. When the lock file cannot be opened (for example a
// read-only folder) or the wait runs out, the object is not held and the caller decides whether to
// go on unlocked. Links are never followed.
//
// flock needs no more than read access, so whoever can open the lock file can hold it: the file
// is opened for writing, and it gets `mode` (and `group`, when given) whether it is new or an older
// file of this user's, so that only those who may change what it guards can ever take it. A lock
// for this account alone (`mode` without rights for group or others, no `group`) is never taken on
// another account's file: one found under the name is replaced by a fresh file of this account's,
// as is anything there that is no file at all (a link, a folder, a FIFO: put out of the way as
// clear_for_file does), or, where the folder does not allow that, the lock is not taken.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file, unsigned mode = 0600,
                    std::chrono::milliseconds wait = kLockWait, std::optional<unsigned> group = std::nullopt);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // True when the lock file opened but the lock stayed taken for the whole wait.
  bool timed_out() const { return timed_out_; }
  // What a lock for this account alone found under its name and put out of the way (on Linux).
  const std::optional<DisplacedItem>& displaced() const { return displaced_; }

 private:
  int fd_ = -1;
  bool timed_out_ = false;
  std::optional<DisplacedItem> displaced_;
};

}  // namespace platform
