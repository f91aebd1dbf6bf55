#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/helpers.h"

namespace platform {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

core::Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return core::errno_error(errno, path.string());
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISDIR(st.st_mode)) return core::io_error(path.string() + ": is a folder");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_error(errno, path.string());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

core::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = dir / ("." + path.filename().string() + ".tmp-" + core::random_id(8));
  // A replaced file keeps its permissions. A link under the name is replaced, never followed, so
  // its target's permissions do not count either.
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (f.fd < 0) return core::errno_error(errno, path.string());
    ::fchmod(f.fd, mode);  // not narrowed by the umask
    auto s = write_all(f.fd, bytes);
    if (s.ok() && ::fsync(f.fd) != 0) s = core::errno_error(errno);
    if (!s.ok()) {
      ::unlink(tmp.c_str());
      return s.error().with_context(path.string());
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::errno_error(err, path.string());
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

core::Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) QM_TRY(create_dirs(parent, 0755));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return core::errno_error(errno, dir.string());
  return {};
}

FileLock::FileLock(const std::filesystem::path& lock_file) {
  // Read-only is enough for flock, and lets users share a lock file that another user created.
  fd_ = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace platform
