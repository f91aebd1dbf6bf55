#include "platform/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_link = S_ISLNK(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  s.modified_ns = st.st_mtim.tv_sec >= 0 ? s.modified * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.permissions = st.st_mode & 07777;
  s.group = st.st_gid;
  return s;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Empties the open folder `dir` (owned), then the caller removes the folder itself.
core::Status empty_folder(int dir_fd) {
  DirPtr dir(::fdopendir(dir_fd));
  if (!dir) {
    const int err = errno;
    ::close(dir_fd);
    return core::errno_error(err);
  }
  const int fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return core::errno_error(errno);
      return {};
    }
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return core::errno_error(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return core::errno_error(errno);
      QM_TRY(empty_folder(child));
      if (::unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0) return core::errno_error(errno);
    } else if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      return core::errno_error(errno);
    }
  }
}

}  // namespace

core::Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  struct stat st;
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return core::errno_error(errno);
  return status_of(st);
}

core::Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return core::errno_error(errno);
  const int fd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return core::errno_error(errno);
      return entries;
    }
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(DirEntry{entry->d_name, status_of(st)});
  }
}

core::Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return core::errno_error(errno);
  return std::filesystem::path(resolved.get());
}

core::Result<std::string> read_link(const std::filesystem::path& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return core::errno_error(errno);
  if (static_cast<std::size_t>(n) >= target.size()) return core::errno_error(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

core::Result<core::UniqueFd> open_for_reading(const std::filesystem::path& path, std::uint64_t offset) {
  // O_NONBLOCK: a FIFO must not hold the open until a writer comes.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::errno_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::errno_error(errno);
  if (S_ISDIR(st.st_mode)) return core::errno_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return core::permission_denied("not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  QM_TRY(seek_from_start(fd.get(), offset));
  return fd;
}

core::Result<core::UniqueFd> open_for_append(const std::filesystem::path& path, std::optional<unsigned> exact_mode) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  core::UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
  // A new file gets the exact rights asked for, whatever the umask.
  if (fd && exact_mode) (void)::fchmod(fd.get(), *exact_mode);
  if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), kFlags));
  if (!fd) return core::errno_error(errno, path.string());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::errno_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) return core::io_error(path.string() + ": not a regular file");
  return fd;
}

core::Result<FileStatus> descriptor_status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::errno_error(errno);
  return status_of(st);
}

core::Status seek_from_start(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return core::errno_error(EINVAL);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return core::errno_error(errno);
  return {};
}

core::Result<bool> can_write_in_place(const std::filesystem::path& path) {
  // Opening is the test that counts the file-system identity (access(2) would ask for the real
  // user instead). O_NONBLOCK: a FIFO without a reader must not hold the open.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd) return true;
  // A running program (ETXTBSY) or a FIFO without a reader (ENXIO) would have opened.
  if (errno == ETXTBSY || errno == ENXIO) return true;
  if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
  return core::errno_error(errno);
}

core::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::errno_error(errno);
  }
}

core::Status make_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return core::errno_error(errno);
  return {};
}

core::Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return core::errno_error(errno);
  return {};
}

core::Status remove_tree(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder (or a link to one): removed as a file.
    if (errno == ENOTDIR || errno == ELOOP) return remove_file(path);
    return core::errno_error(errno);
  }
  QM_TRY(empty_folder(fd));
  if (::rmdir(path.c_str()) != 0) return core::errno_error(errno);
  return {};
}

core::Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::errno_error(errno);
  return {};
}

}  // namespace platform
