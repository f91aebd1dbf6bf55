// Files opened as descriptors with open(2)'s flags on both systems, for code that acts on the open
// file rather than on its name a second time (a folder others can write to, a lock that belongs
// to the open file). Errors carry the system's text only; callers add the path.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/unique_fd.h"

#ifdef _WIN32
// Windows' C library has the access and creation flags; these are this layer's own there. Handles
// are never inherited unless a child is given them, and the file system holds no FIFOs to wait on.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x10000
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x20000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#endif

namespace platform {

// open(2) with O_CLOEXEC added: O_RDONLY/O_WRONLY/O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_APPEND,
// O_NOFOLLOW (a link at the name fails the open), O_DIRECTORY and O_NONBLOCK. A new file gets
// `mode` narrowed by the umask (on Windows a mode without group or other bits gets its owner's
// private list, any other the folder's).
core::Result<core::UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);
// fsync(2): the file's bytes are on the disk when this returns.
core::Status sync_file(int fd);
// fchmod(2). Windows keeps no mode bits (an access list decides): nothing to do there.
core::Status set_file_mode(int fd, unsigned mode);
// Flushes the folder itself, so that a name just made or renamed in it survives a power cut. On
// Windows the file system journals its names: nothing to do.
void sync_folder(const std::filesystem::path& dir);
// link(2): a second name for the file `from`.
core::Status make_hard_link(const std::filesystem::path& from, const std::filesystem::path& to);
// pread(2): reads up to `buffer.size()` bytes at `offset`, without moving the file's position
// (Windows: it moves); 0 at the end of the file.
core::Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer);
// Takes the exclusive lock that belongs to this open file (flock; LockFileEx on Windows) without
// waiting: true when taken, false while another open file holds it.
core::Result<bool> try_lock_file(int fd);
// Copies the rest of `from` to `to` inside the kernel (sendfile); false, with nothing copied, where
// the kernel cannot do it for these two files, so the caller copies through its own buffer.
core::Result<bool> copy_in_kernel(int from, int to);

// A regular file mapped read-only for as long as the object lives: its pages come from the page
// cache as they are read.
class MappedFile {
 public:
  // None when the file cannot be opened or mapped, is empty, or is not a regular file.
  static std::optional<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return bytes_; }

 private:
  explicit MappedFile(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

}  // namespace platform
