#include "update/file_system.h"

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "platform/process.h"
#include "update/release_settings.h"

namespace update {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  core::Result<core::UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    return platform::open_file(path, flags, mode);
  }
  core::Status write(int fd, const std::filesystem::path&, std::string_view bytes) override {
    return platform::write_all(fd, bytes);
  }
  core::Status sync(int fd, const std::filesystem::path&) override {
    return platform::sync_file(fd);
  }
  core::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::rename_replacing(from, to);
  }
  core::Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::make_hard_link(from, to);
  }
  core::Status remove(const std::filesystem::path& path) override {
    return platform::remove_file(path);
  }
};

}  // namespace

FileSystem& real_file_system() {
  static RealFileSystem files;
  return files;
}

void kill_point([[maybe_unused]] std::string_view point) {
#if QM_TEST_HOOKS
  if (auto at = platform::env_text("QUILLMERE_TEST_KILL_AT"); at && *at == point) platform::end_process_now();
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
  QM_TRY(platform::set_file_mode(fd->get(), mode));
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
  core::Status written = platform::set_file_mode(fd->get(), mode);
  if (written) written = files.write(fd->get(), tmp, bytes);
  if (written) written = files.sync(fd->get(), tmp);
  fd->reset();
  if (written) written = files.rename(tmp, path);
  if (!written) {
    (void)files.remove(tmp);
    return written;
  }
  // The new name itself reaches the disk with the folder.
  platform::sync_folder(path.parent_path());
  return {};
}

}  // namespace update
