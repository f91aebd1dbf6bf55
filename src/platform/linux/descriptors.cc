#include "platform/descriptors.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

core::Result<core::UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return core::errno_error(errno);
  return core::UniqueFd(fd);
}

core::Status sync_file(int fd) {
  if (::fsync(fd) != 0) return core::errno_error(errno);
  return {};
}

core::Status set_file_mode(int fd, unsigned mode) {
  if (::fchmod(fd, mode) != 0) return core::errno_error(errno);
  return {};
}

void sync_folder(const std::filesystem::path& dir) {
  core::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
}

core::Status make_hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return core::errno_error(errno);
  return {};
}

core::Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::errno_error(errno);
  }
}

core::Result<bool> try_lock_file(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return core::errno_error(errno);
  }
}

core::Result<bool> copy_in_kernel(int from, int to) {
  bool copied = false;
  for (;;) {
    const ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!copied && (errno == EINVAL || errno == ENOSYS)) return false;
    return core::errno_error(errno);
  }
}

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  ::madvise(map, size, MADV_SEQUENTIAL);
  return MappedFile(std::string_view(static_cast<const char*>(map), size));
}

MappedFile::~MappedFile() {
  if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
}

}  // namespace platform
