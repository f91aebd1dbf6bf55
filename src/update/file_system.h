// The file operations by which the release installer changes a folder, behind one interface so
// that a test can make a chosen operation on a chosen file fail (tests/fakes/faulty_file_system.h)
// and prove that the install still leaves every file whole. Errors carry the system's text only;
// callers add the path.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace update {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2) with O_CLOEXEC added.
  virtual core::Result<core::UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) = 0;
  // Writes every byte to `fd`, the file opened as `path`.
  virtual core::Status write(int fd, const std::filesystem::path& path, std::string_view bytes) = 0;
  // Flushes the file opened as `path` to the disk.
  virtual core::Status sync(int fd, const std::filesystem::path& path) = 0;
  // rename(2): replaces `to` atomically when it exists.
  virtual core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // link(2): a second name for the file `from`.
  virtual core::Status link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2).
  virtual core::Status remove(const std::filesystem::path& path) = 0;
};

// The operating system's files. Safe from any thread.
FileSystem& real_file_system();

// Test builds (QM_TEST_HOOKS): QUILLMERE_TEST_KILL_AT=<point> ends the process at once at the named
// point, as a crash or a power cut would, so tests can prove that every point leaves whole files
// behind. Release builds do nothing here.
void kill_point(std::string_view point);

// 0755 for a name that ends in ".exe" (ASCII letter case ignored), else 0644.
unsigned release_file_mode(const std::filesystem::path& path);

// Writes the whole file (created or truncated, never through a symbolic link at its name) and gives
// it `mode` whatever the umask; a Flushed file is on the disk when this returns.
enum class Durability { Flushed, Cached };
core::Status write_whole_file(FileSystem& files, const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode, Durability durability = Durability::Flushed);

// Replaces the file so that a reader or a crash finds the old or the new bytes, never a part: a
// temporary file beside it is written and flushed, then renamed over it.
core::Status replace_file_atomic(FileSystem& files, const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode);

}  // namespace update
