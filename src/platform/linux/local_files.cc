#include "platform/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.h"
#include "platform/file_util.h"
#include "platform/fs_identity.h"
#include "platform/socket.h"
#include "platform/share_places.h"
#include "platform/temp_journal.h"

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
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.links = static_cast<std::uint64_t>(st.st_nlink);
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

// Removes the entry `name` of the open folder `dir`: a folder with everything inside, anything
// else (a link to a folder too) as a file.
core::Status remove_at(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) return core::errno_error(errno);
    if (::unlinkat(dir, name, 0) != 0) return core::errno_error(errno);
    return {};
  }
  QM_TRY(empty_folder(fd));
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return core::errno_error(errno);
  return {};
}

core::UniqueFd open_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return core::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

namespace {

core::Result<ItemIdentity> identity_at(int dir, const char* name, int flags) {
  struct statx st;
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0)
    return core::errno_error(errno);
  if (!(st.stx_mask & STATX_BTIME)) return core::unsupported("the file system keeps no birth time");
  return ItemIdentity{static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino,
                      static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec};
}

}  // namespace

core::Result<ItemIdentity> descriptor_identity(int fd) { return identity_at(fd, "", AT_EMPTY_PATH); }

core::Result<ItemIdentity> item_identity(const std::filesystem::path& path) {
  return identity_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::int64_t item_time_now() {
  // The file systems stamp new items from the coarse clock (or a finer one, never behind it).
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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
  const core::UniqueFd parent = open_parent(path);
  if (!parent) return core::errno_error(errno);
  return remove_at(parent.get(), path.filename().c_str());
}

namespace {

core::Status rename_at(int from_dir, const char* from, int to_dir, const char* to, RenameOver over) {
  switch (over) {
    case RenameOver::Replace:
    case RenameOver::ReplaceKeepingAccess:
      if (::renameat(from_dir, from, to_dir, to) != 0) return core::errno_error(errno);
      return {};
    case RenameOver::Refuse:
      if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
      if (errno == EINVAL || errno == ENOSYS) return core::unsupported("rename without replacing");
      return core::errno_error(errno);
    case RenameOver::Exchange:
      if (::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0) return {};
      if (errno == EINVAL || errno == ENOSYS) return core::unsupported("exchange of two names");
      return core::errno_error(errno);
  }
  return core::unsupported("rename");
}

}  // namespace

core::Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RenameOver::Replace);
}

core::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RenameOver::Refuse);
}

core::Status rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  return rename_at(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RenameOver::Exchange);
}

core::Result<Folder> Folder::open(const std::filesystem::path& path) {
  Folder folder;
  folder.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.fd_) return core::errno_error(errno == ELOOP ? ENOTDIR : errno);
  folder.path_ = path;
  return folder;
}

core::Result<std::uint64_t> Folder::volume() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return core::errno_error(errno);
  return static_cast<std::uint64_t>(st.st_dev);
}

core::Result<FileStatus> Folder::status(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::errno_error(errno);
  return status_of(st);
}

core::Result<ItemIdentity> Folder::identity(std::string_view name) const {
  return identity_at(fd_.get(), std::string(name).c_str(), AT_SYMLINK_NOFOLLOW);
}

namespace {

// A new file just opened (`fd`, or -1 with errno set) as Folder::make_file leaves it: locked, with
// the owner, group and mode of `like`.
core::Result<core::UniqueFd> new_file(int fd, const std::optional<FileStatus>& like) {
  core::UniqueFd file(fd);
  if (!file) return core::errno_error(errno);
  // A file system without such locks (some network ones) still takes the file.
  (void)::flock(file.get(), LOCK_EX | LOCK_NB);
  if (like) {
    // The owner and group first where this thread may give them (root, or a group it belongs to),
    // then the mode exactly, which a change of owner may narrow and the umask did.
    if (::fchown(file.get(), like->owner, like->group) != 0) (void)::fchown(file.get(), static_cast<uid_t>(-1), like->group);
    if (::fchmod(file.get(), like->permissions) != 0) return core::errno_error(errno);
  }
  return file;
}

}  // namespace

core::Result<core::UniqueFd> Folder::make_file(std::string_view name, const std::optional<FileStatus>& like) const {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  return new_file(::openat(fd_.get(), std::string(name).c_str(), kFlags, like ? like->permissions : 0666), like);
}

core::Result<core::UniqueFd> Folder::make_unnamed_file(const std::optional<FileStatus>& like) const {
  const int fd = ::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, like ? like->permissions : 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return core::unsupported("a file without a name");
  return new_file(fd, like);
}

core::Status Folder::name_file(int fd, std::string_view name) const {
  // Through the process's own entry for the descriptor, which a thread with another user's file
  // rights may follow too (AT_EMPTY_PATH would need a capability that such a thread lacks).
  const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, open_file.c_str(), fd_.get(), std::string(name).c_str(), AT_SYMLINK_FOLLOW) != 0)
    return core::errno_error(errno);
  return {};
}

core::Status Folder::make_folder(std::string_view name) const {
  if (::mkdirat(fd_.get(), std::string(name).c_str(), 0777) != 0) return core::errno_error(errno);
  return {};
}

core::Status Folder::remove(std::string_view name) const { return remove_at(fd_.get(), std::string(name).c_str()); }

core::Status Folder::rename(std::string_view name, const Folder& to, std::string_view to_name, RenameOver over) const {
  return rename_at(fd_.get(), std::string(name).c_str(), to.fd_.get(), std::string(to_name).c_str(), over);
}

void Folder::sync() const { (void)::fsync(fd_.get()); }

namespace {

// The copied bytes pass the kernel's copy where it can (no round trip through this process, and a
// shared extent where the file system offers one), else a buffer.
core::Status copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return core::errno_error(errno);
  }
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_error(errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return core::errno_error(errno);
      }
      done += w;
    }
  }
}

// The descriptors that the copies of the process hold open until their flush, one share for all of
// them: every connection may copy at once, and copies that each held up to a quarter of what the
// process may open took it all between them (six copies under a limit of 4,096 failed with "Too many
// open files"). Never more than a quarter of that limit in all, nor more than kHeld: the other
// connections keep theirs. A copy that finds the share spent waits until a flush gives a place back,
// its own or another copy's; every place taken is given back once its item is flushed.
class HeldItems {
 public:
  static HeldItems& process() {
    static HeldItems items;
    return items;
  }
  void take() {
    const std::uint64_t bound = std::clamp<std::uint64_t>(sock::descriptor_limit() / 4, 1, kHeld);
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return held_ < bound; });
    ++held_;
  }
  void give_back() {
    {
      std::lock_guard lock(mu_);
      --held_;
    }
    room_.notify_one();
  }

 private:
  static constexpr std::uint64_t kHeld = 1024;
  std::mutex mu_;
  std::condition_variable room_;
  std::uint64_t held_ = 0;
};

// An item open until its flush, with its place in the process's share: given back once it is closed.
class HeldItem {
 public:
  explicit HeldItem(core::UniqueFd fd) : fd_(std::move(fd)) { HeldItems::process().take(); }
  HeldItem(HeldItem&& other) noexcept : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}
  HeldItem& operator=(HeldItem&&) = delete;
  ~HeldItem() {
    fd_ = {};
    if (held_) HeldItems::process().give_back();
  }
  int get() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
  bool held_ = true;
};

// Flushes the files and folders a copy made, each as soon as it is whole, on threads of its own
// while the copy goes on: the copy never waits for the disk until its last item is made, and the
// many flushes in flight at once share the file system's writes (an inode block, a journal commit).
// A flush in the copy's own thread after each item waited for the disk item by item (10,000 small
// files took 25 to 70 times as long as `cp -r` and `sync`); a copy that stopped to flush each batch
// of what it made waited for the disk batch by batch (twice as long). No other process's writes are
// waited for, as a flush of the whole file system would.
class Flusher {
 public:
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() { (void)finish(); }

  // Held open until it is flushed; waits while the copies of the process hold as many items as they
  // may. The first flush that failed, if any did.
  core::Status add(core::UniqueFd fd) {
    HeldItem held(std::move(fd));
    std::unique_lock lock(mu_);
    if (!failure_.ok()) return failure_;
    waiting_.push_back(std::move(held));
    if (waiting_.size() > idle_ && threads_.size() < kFlushers && take_place()) {
      if (auto thread = core::start_thread([this] { work(); })) threads_.push_back(std::move(*thread));
      else --in_process_;
    }
    if (threads_.empty()) {  // no thread to be had: flushed here
      const HeldItem item = std::move(waiting_.front());
      waiting_.pop_front();
      if (::fsync(item.get()) != 0 && failure_.ok()) failure_ = core::errno_error(errno);
      return failure_;
    }
    more_.notify_one();
    return {};
  }

  // Waits until everything added is flushed; the first failure.
  core::Status finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    more_.notify_all();
    for (auto& thread : threads_) thread.join();
    in_process_ -= threads_.size();
    threads_.clear();
    return failure_;
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      more_.wait(lock, [&] { return done_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      int result = 0, err = 0;
      {
        const HeldItem item(std::move(waiting_.front()));
        waiting_.pop_front();
        lock.unlock();
        result = ::fsync(item.get());
        err = errno;
      }  // closed, and its place given back
      lock.lock();
      if (result != 0 && failure_.ok()) failure_ = core::errno_error(err);
    }
  }

  // One more thread for this copy, unless the copies of the process have as many as they may.
  static bool take_place() {
    for (std::size_t n = in_process_.load(); n < kFlushersInProcess;)
      if (in_process_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  // Threads mostly waiting for the disk, not working the processor: the flushes in flight together
  // are what lets the file system gather them. Every connection may copy at once, so the copies of
  // the process share a bound too; a copy that gets no thread flushes in its own.
  static constexpr std::size_t kFlushers = 64;
  static constexpr std::size_t kFlushersInProcess = 256;
  static inline std::atomic<std::size_t> in_process_{0};

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<HeldItem> waiting_;
  std::size_t idle_ = 0;
  bool done_ = false;
  core::Status failure_;
  std::vector<std::thread> threads_;
};

// A file of this size or more begins to be written out as soon as its bytes are in, so that the
// disk works while the copy goes on; for a smaller one the call costs more than it saves.
constexpr off_t kWriteOutEarly = 64 * 1024;

// Marks a temporary item as in use for remove_unheld_temps. A file system without such locks (some
// network ones) still takes the copy.
void lock_exclusive(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

// Gives the copy `out` the source's permission bits exactly, whatever the umask, as `cp -a` does
// for the user who copies: the set-user-id bit only where the copy has the source's owner, the
// set-group-id bit only where it has its group; the sticky bit always.
core::Status keep_mode(int out, const struct stat& source) {
  struct stat made;
  if (::fstat(out, &made) != 0) return core::errno_error(errno);
  mode_t mode = source.st_mode & 07777;
  if (made.st_uid != source.st_uid) mode &= ~S_ISUID;
  if (made.st_gid != source.st_gid) mode &= ~S_ISGID;
  if ((made.st_mode & 07777) != mode && ::fchmod(out, mode) != 0) return core::errno_error(errno);
  return {};
}

// Copies the entry `name` of the open folder `from_dir` to the new entry `to_name` of `to_dir`;
// each file and folder made goes to `flusher` once it is whole. `hold`, for the top item, keeps it
// open (and its lock held) until the caller is done, and flushes it there; `made` hears of it.
core::Status copy_entry(int from_dir, const char* name, int to_dir, const char* to_name, Flusher& flusher,
                        core::UniqueFd* hold, const std::function<void(int)>& made = {}) {
  struct stat st;
  if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return core::errno_error(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const mode_t mode = st.st_mode & 0777;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    const ssize_t n = ::readlinkat(from_dir, name, target.data(), target.size());
    if (n < 0) return core::errno_error(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return core::errno_error(EAGAIN);  // changed meanwhile
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_dir, to_name) != 0) return core::errno_error(errno);
    (void)::utimensat(to_dir, to_name, times, AT_SYMLINK_NOFOLLOW);
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    core::UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in) return core::errno_error(errno);
    // Private while it fills; its own bits once the bytes are in.
    core::UniqueFd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0700));
    if (!out) return core::errno_error(errno);
    if (hold) lock_exclusive(out.get());
    if (made) made(out.get());
    QM_TRY(copy_bytes(in.get(), out.get()));
    if (st.st_size >= kWriteOutEarly) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    QM_TRY(keep_mode(out.get(), st));
    if (::futimens(out.get(), times) != 0) return core::errno_error(errno);
    if (hold) *hold = std::move(out);
    else QM_TRY(flusher.add(std::move(out)));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return core::unsupported("only files, folders and links are copied");
  // Made for its owner alone while it fills; its own bits once everything is in.
  if (::mkdirat(to_dir, to_name, 0700) != 0) return core::errno_error(errno);
  core::UniqueFd out(::openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return core::errno_error(errno);
  if (hold) lock_exclusive(out.get());
  if (made) made(out.get());
  const int in_fd = ::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (in_fd < 0) return core::errno_error(errno);
  DirPtr in(::fdopendir(in_fd));
  if (!in) {
    const int err = errno;
    ::close(in_fd);
    return core::errno_error(err);
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(in.get());
    if (!entry) {
      if (errno != 0) return core::errno_error(errno);
      break;
    }
    // A write or copy under way in the source is no part of it (and would hide in the copy).
    if (is_dot_entry(entry->d_name) || is_replacement_temp_name(entry->d_name)) continue;
    QM_TRY(copy_entry(::dirfd(in.get()), entry->d_name, out.get(), entry->d_name, flusher, nullptr));
  }
  QM_TRY(keep_mode(out.get(), st));
  if (::futimens(out.get(), times) != 0) return core::errno_error(errno);
  // Its entries (files, folders, links) reach the disk with its flush.
  if (hold) *hold = std::move(out);
  else QM_TRY(flusher.add(std::move(out)));
  return {};
}

core::Status copy_into(const std::filesystem::path& from, int to_dir, const char* to_name,
                       const std::function<void(int)>& made) {
  core::UniqueFd from_dir = open_parent(from);
  if (!from_dir) return core::errno_error(errno);
  core::UniqueFd hold;
  Flusher flusher;
  QM_TRY(copy_entry(from_dir.get(), from.filename().c_str(), to_dir, to_name, flusher, &hold, made));
  // Every file and folder made is flushed, the top one and the new name in its folder last: the
  // caller installs the copy only after this, so a power cut never leaves an installed copy with
  // missing contents. Nothing else on the file system is waited for.
  QM_TRY(flusher.finish());
  if (hold && ::fsync(hold.get()) != 0) return core::errno_error(errno);
  if (::fsync(to_dir) != 0) return core::errno_error(errno);
  return {};
}

// Whether this thread may remove the entry of status `entry` from the open folder `dir` of status
// `folder`, decided from the rights alone, nothing written: write and search rights on the folder
// (the system's own check for this thread's file identity), and in a folder with the sticky bit
// the entry or the folder must be this user's.
core::Status may_remove_from(int dir, const struct stat& folder, const struct stat& entry) {
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return core::errno_error(errno);
  const uid_t user = thread_fs_uid();
  if ((folder.st_mode & S_ISVTX) && user != 0 && entry.st_uid != user && folder.st_uid != user)
    return core::errno_error(EPERM);
  return {};
}

// Whether everything inside the folder `name` of `parent` could be removed (the folder itself is
// checked by the caller).
core::Status check_folder_tree(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::errno_error(errno);
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return core::errno_error(err);
  }
  struct stat folder;
  if (::fstat(::dirfd(dir.get()), &folder) != 0) return core::errno_error(errno);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return core::errno_error(errno);
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return core::errno_error(errno);
    }
    // An empty folder needs no right inside it to go; every entry does.
    QM_TRY(may_remove_from(::dirfd(dir.get()), folder, st));
    if (S_ISDIR(st.st_mode)) QM_TRY(check_folder_tree(::dirfd(dir.get()), entry->d_name));
  }
  return {};
}

std::size_t remove_unheld_below(int dir_fd) {
  DirPtr dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  const int fd = ::dirfd(dir.get());
  std::size_t removed = 0;
  for (;;) {
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) return removed;
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!is_replacement_temp_name(entry->d_name)) {
      if (!S_ISDIR(st.st_mode)) continue;
      const int below = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below >= 0) removed += remove_unheld_below(below);
      continue;
    }
    // Only what an earlier run made, as this very user: this run's own may be in use by a request,
    // and an item of another user's was not made for this one. The item must be the one recorded
    // under the name: a name is copied as easily onto another of the user's items.
    if (is_this_runs_temp_name(entry->d_name) || st.st_uid != thread_fs_uid()) continue;
    const auto identity = identity_at(fd, entry->d_name, AT_SYMLINK_NOFOLLOW);
    const Leftover leftover = identity ? leftover_of(entry->d_name, *identity) : Leftover::Keep;
    if (leftover == Leftover::Keep) continue;
    // A link holds nothing: the one a run made and was killed before recording goes too.
    if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(fd, entry->d_name, 0) == 0) {
        forget_temp(entry->d_name);
        ++removed;
      }
      continue;
    }
    // The lock is held while the item goes, so a writer that starts now finds nothing half-removed.
    const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    core::UniqueFd item(::openat(fd, entry->d_name, flags | O_NOFOLLOW | O_CLOEXEC));
    if (!item || ::flock(item.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // What was opened is what the record names, not an item put under the name a moment ago.
    if (const auto opened = descriptor_identity(item.get()); !opened || *opened != *identity) continue;
    // One recorded only as about to be made goes only as it was made: empty (a folder that is not
    // stays, as rmdir refuses it).
    const bool whole = leftover == Leftover::Remove;
    bool gone = false;
    if (S_ISDIR(st.st_mode)) {
      if (whole) {
        const int inside = ::dup(item.get());
        if (inside < 0 || !empty_folder(inside).ok()) continue;
      }
      gone = ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0;
    } else {
      struct stat now;
      if (!whole && (::fstat(item.get(), &now) != 0 || now.st_size != 0)) continue;
      gone = ::unlinkat(fd, entry->d_name, 0) == 0;
    }
    if (gone) {
      forget_temp(entry->d_name);
      ++removed;
    }
  }
}

}  // namespace

core::Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<void(int)>& made) {
  core::UniqueFd to_dir = open_parent(to);
  if (!to_dir) return core::errno_error(errno);
  return copy_into(from, to_dir.get(), to.filename().c_str(), made);
}

core::Status copy_tree(const std::filesystem::path& from, const Folder& to, std::string_view to_name,
                       const std::function<void(int)>& made) {
  return copy_into(from, to.descriptor(), std::string(to_name).c_str(), made);
}

core::Status check_removable(const std::filesystem::path& path) {
  core::UniqueFd parent = open_parent(path);
  if (!parent) return core::errno_error(errno);
  struct stat folder, st;
  if (::fstat(parent.get(), &folder) != 0) return core::errno_error(errno);
  if (::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::errno_error(errno);
  QM_TRY(may_remove_from(parent.get(), folder, st));
  if (S_ISDIR(st.st_mode)) return check_folder_tree(parent.get(), path.filename().c_str());
  return {};
}

std::size_t remove_unheld_temps(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return remove_unheld_below(fd);
}

}  // namespace platform
