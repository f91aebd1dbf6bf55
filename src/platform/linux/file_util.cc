#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/helpers.h"
#include "core/unique_fd.h"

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
  if (options.trusted_owner_only && st.st_uid != ::geteuid() && st.st_uid != 0)
    return core::permission_denied(path.string() + ": written by another account");
  if (options.trusted_owner_only && (st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    return core::permission_denied(path.string() + ": linked elsewhere or writable by other accounts");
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

core::Status overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0) return core::errno_error(errno, path.string());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return core::errno_error(errno, path.string());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return core::io_error(path.string() + ": not a regular file of one link");
  // The new bytes go over the old ones before the file is cut to their length: a reader never
  // finds it empty.
  QM_TRY(write_all(f.fd, bytes));
  if (::ftruncate(f.fd, static_cast<off_t>(bytes.size())) != 0 || ::fsync(f.fd) != 0)
    return core::errno_error(errno, path.string());
  return {};
}

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {
  other.temp_.clear();
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

core::Result<FileReplacement> FileReplacement::begin(const std::filesystem::path& target, unsigned mode,
                                                     ReplacedMode replaced, std::optional<unsigned> group) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const auto temp = dir / new_replacement_temp_name();
  struct stat old;
  const bool old_file = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  bool set_mode = true;
  if (replaced == ReplacedMode::Keep) {
    // A new file gets the usual permission of a new file; a replaced one keeps its own.
    if (old_file) mode = old.st_mode & 07777;
    else set_mode = false;
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return core::errno_error(errno);
  FileReplacement file(target, temp, fd);
  // Held until the file is renamed into place or removed: remove_unheld_temps leaves it alone. A
  // file system without such locks (some network ones) still takes the write.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // A kept file keeps its owner and group too where this process may give them (root, or a group
  // it belongs to); before the mode, which a change of owner may narrow.
  if (replaced == ReplacedMode::Keep && old_file && ::fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  if (group && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) return core::errno_error(errno);
  if (set_mode && ::fchmod(fd, mode) != 0) return core::errno_error(errno);  // not narrowed by the umask
  return file;
}

core::Status FileReplacement::write(std::string_view bytes) { return write_all(fd_, bytes); }

core::Status FileReplacement::commit() {
  core::Status done;
  if (::fsync(fd_) != 0) done = core::errno_error(errno);
  if (done && ::close(std::exchange(fd_, -1)) != 0) done = core::errno_error(errno);
  if (done && ::rename(temp_.c_str(), target_.c_str()) != 0) done = core::errno_error(errno);
  if (!done) {
    discard();
    return done;
  }
  temp_.clear();
  auto dir = target_.parent_path();
  if (dir.empty()) dir = ".";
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

namespace {

DisplacedItem::Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return DisplacedItem::Kind::File;
  if (S_ISDIR(mode)) return DisplacedItem::Kind::Folder;
  if (S_ISLNK(mode)) return DisplacedItem::Kind::Link;
  return DisplacedItem::Kind::Other;
}

// Opens the lock file for writing (a lock file that others may only read is one they cannot open
// here, and they must not be able to hold it either), made when missing; -1 unless it is a regular
// file. O_NONBLOCK: a FIFO planted under the name must not hang the open.
int open_lock_file(const std::filesystem::path& lock_file, unsigned mode, struct stat& st) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<std::optional<DisplacedItem>> clear_for_file(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return core::errno_error(errno);
  const int dir_fd = folder.fd;
  const std::string item_name = file.filename().string();
  // Whoever planted the item may swap it for another meanwhile: each try looks afresh.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (::fstatat(dir_fd, item_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::optional<DisplacedItem>();
      return core::errno_error(errno);
    }
    if (S_ISREG(st.st_mode)) return std::optional<DisplacedItem>();
    DisplacedItem item{kind_of(st.st_mode), st.st_uid, {}};
    if (S_ISDIR(st.st_mode)) {
      // Moved rather than removed: what it holds is another account's to keep or remove.
      item.moved_to = item_name + ".aside-" + core::random_id(12);
      if (::renameat2(dir_fd, item_name.c_str(), dir_fd, item.moved_to.c_str(), RENAME_NOREPLACE) == 0)
        return std::optional(std::move(item));
    } else if (::unlinkat(dir_fd, item_name.c_str(), 0) == 0) {
      return std::optional(std::move(item));
    }
    if (errno != ENOENT && errno != EEXIST && errno != EISDIR) return core::errno_error(errno);
  }
  return core::io_error("the item under the name kept changing");
}

FileLock::FileLock(const std::filesystem::path& lock_file, unsigned mode, std::chrono::milliseconds wait,
                   std::optional<unsigned> group) {
  const bool owner_only = (mode & 077) == 0 && !group;
  struct stat st;
  fd_ = open_lock_file(lock_file, mode, st);
  if (fd_ < 0 && owner_only) {
    // A link, a folder or a FIFO under the name of a lock for this account alone: put out of the
    // way (root may in a sticky folder of its own, whoever planted it), then the open is tried again.
    if (auto cleared = clear_for_file(lock_file); cleared && *cleared) {
      displaced_ = std::move(*cleared);
      fd_ = open_lock_file(lock_file, mode, st);
    }
  }
  if (fd_ < 0) return;
  // A new file, or one left by an older version with wider rights: ours to set (never another
  // user's, which keeps the rights its owner gave it). One that others could open may be held
  // open by them already, and a holder keeps its lock whatever the rights become: it is replaced
  // by a fresh file, on which only those who may open it now can ever take a lock. A lock meant for
  // this account alone that another account's file stands for (made first under the name, in a
  // folder others may write) is replaced the same way; where the folder lets nobody but its owner
  // replace it, the lock is not taken.
  const bool own_file = st.st_uid == ::geteuid();
  if (own_file || owner_only) {
    const bool wider = !own_file || (st.st_mode & 07777 & ~mode) != 0 || (group && st.st_gid != *group);
    bool replaced = false;
    if (wider) {
      const auto fresh = lock_file.string() + ".new-" + core::random_id(12);
      int f = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (f >= 0) {
        if (group) (void)::fchown(f, static_cast<uid_t>(-1), static_cast<gid_t>(*group));
        if (::fchmod(f, mode) == 0 && ::rename(fresh.c_str(), lock_file.c_str()) == 0) {
          ::close(fd_);
          fd_ = f;
          replaced = true;
          if (!own_file && !displaced_) displaced_ = DisplacedItem{DisplacedItem::Kind::File, st.st_uid, {}};
        } else {
          ::close(f);
          ::unlink(fresh.c_str());
        }
      }
    }
    if (!own_file && !replaced) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (group) (void)::fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(*group));
    (void)::fchmod(fd_, mode);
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

core::Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::errno_error(errno);
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return core::errno_error(errno);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::errno_error(errno);
    if (n == 0) break;
    QM_TRY(platform::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  if (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) return core::errno_error(errno);
  return {};
}

}  // namespace platform
