// Whole-file reads, crash-safe replacement and advisory locks between processes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

core::Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file's content so that a reader sees either the old or the new content, never a
// mix: a temporary file in the same folder is written, flushed to disk and renamed over the target.
// `mode` is the permission of a newly created file; a replaced file keeps its own. A symbolic link
// under the name is replaced by the file, its target left alone.
core::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates the folder and its missing parents; a new folder gets `mode`.
core::Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// An exclusive advisory lock (flock) held on a lock file for the object's life. Blocks until the
// lock is free. Opening the lock file can fail (for example a read-only folder); the object is
// then not held and the caller goes on unlocked.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
