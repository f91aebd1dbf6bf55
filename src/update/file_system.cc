#include "update/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "update/release_settings.h"

namespace update {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  core::Result<core::UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return core::errno_error(errno);
    return core::UniqueFd(fd);
  }
  core::Status write(int fd, const std::filesystem::path&, std::string_view bytes) override {
    return platform::write_all(fd, bytes);
  }
  core::Status sync(int fd, const std::filesystem::path&) override {
    if (::fsync(fd) != 0) return core::errno_error(errno);
    return {};
  }
  core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return core::errno_error(errno);
    return {};
  }
  core::Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return core::errno_error(errno);
    return {};
  }
  core::Status remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return core::errno_error(errno);
    return {};
  }
};

}  // namespace

FileSystem& real_file_system() {
  static RealFileSystem files;
  return files;
}

void kill_point([[maybe_unused]] std::string_view point) {
#if QM_TEST_HOOKS
  if (auto at = platform::env_text("QUILLMERE_TEST_KILL_AT"); at && *at == point) ::raise(SIGKILL);
#endif
}

unsigned release_file_mode(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= 4 && core::ascii_iequals(std::string_view(name).substr(name.size() - 4), ".exe") ? 0755 : 0644;
}

core::Status write_whole_file(FileSystem& files, const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode, Durability durability) {
  auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!fd) return fd.error();
  if (::fchmod(fd->get(), mode) != 0) return core::errno_error(errno);
  QM_TRY(files.write(fd->get(), path, bytes));
  if (durability == Durability::Cached) return {};
  return files.sync(fd->get(), path);
}

core::Status replace_file_atomic(FileSystem& files, const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
  auto tmp = path;
  tmp += ".tmp-" + core::random_id(8);
  auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return fd.error();
  core::Status written = ::fchmod(fd->get(), mode) == 0 ? core::Status() : core::Status(core::errno_error(errno));
  if (written) written = files.write(fd->get(), tmp, bytes);
  if (written) written = files.sync(fd->get(), tmp);
  fd->reset();
  if (written) written = files.rename(tmp, path);
  if (!written) {
    (void)files.remove(tmp);
    return written;
  }
  // The new name itself reaches the disk with the folder.
  auto dir = path.parent_path();
  core::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return {};
}

}  // namespace update
