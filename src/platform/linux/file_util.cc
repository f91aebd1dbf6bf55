#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

}  // namespace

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

core::Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_link) flags |= O_NOFOLLOW;
  Fd f(::open(path.c_str(), flags));
  if (f.fd < 0) {
    if (errno == ELOOP && !options.follow_link) return core::io_error(path.string() + ": is a link");
    return core::errno_error(errno, path.string());
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return core::errno_error(errno, path.string());
  if (S_ISDIR(st.st_mode)) return core::io_error(path.string() + ": is a folder");
  if (!S_ISREG(st.st_mode)) return core::io_error(path.string() + ": not a regular file");
  const auto too_large = [&] {
    return core::io_error(path.string() + ": larger than " + std::to_string(options.max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return too_large();
  // A regular file does not block; the flag only mattered for the open.
  ::fcntl(f.fd, F_SETFL, ::fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_error(errno, path.string());
    }
    if (n == 0) return out;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::uint64_t>(n) > options.max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

core::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                               ReplacedMode replaced) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = dir / ("." + path.filename().string() + ".tmp-" + core::random_id(8));
  // A file planted by another user never passes its permission on to our content.
  struct stat old;
  if (replaced == ReplacedMode::KeepIfTrusted && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      (old.st_uid == ::geteuid() || old.st_uid == 0))
    mode = old.st_mode & 07777;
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
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return core::errno_error(errno);
  return {};
}

FileLock::FileLock(const std::filesystem::path& lock_file, unsigned mode, std::chrono::milliseconds wait) {
  // Read-only is enough for flock, and lets users share a lock file that another user created.
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  fd_ = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd_ < 0) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // flock has no time-out of its own: try, and try again a little later, until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      timed_out_ = err == EWOULDBLOCK;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace platform
