#include "fakes/release/faulty_file_system.h"

namespace fakes {

void FaultyFileSystem::fail(Op op, std::string name, int err, int times, int skip) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, std::move(name), err, times, skip});
}

int FaultyFileSystem::hit(Op op, const std::filesystem::path& a, const std::filesystem::path& b) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || (a.filename() != it->name && b.filename() != it->name)) continue;
    if (it->skip > 0) {
      --it->skip;
      return 0;
    }
    int err = it->err;
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return err;
  }
  return 0;
}

core::Result<core::UniqueFd> FaultyFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  if (int err = hit(Op::Open, path)) return core::errno_error(err);
  return update::real_file_system().open(path, flags, mode);
}

core::Status FaultyFileSystem::write(int fd, const std::filesystem::path& path, std::string_view bytes) {
  if (int err = hit(Op::Write, path)) {
    // Half the bytes reach the file first, as with a disk that fills up.
    (void)update::real_file_system().write(fd, path, bytes.substr(0, bytes.size() / 2));
    return core::errno_error(err);
  }
  return update::real_file_system().write(fd, path, bytes);
}

core::Status FaultyFileSystem::sync(int fd, const std::filesystem::path& path) {
  if (int err = hit(Op::Sync, path)) return core::errno_error(err);
  return update::real_file_system().sync(fd, path);
}

core::Status FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = hit(Op::Rename, from, to)) return core::errno_error(err);
  return update::real_file_system().rename(from, to);
}

core::Status FaultyFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = hit(Op::Link, from, to)) return core::errno_error(err);
  return update::real_file_system().link(from, to);
}

core::Status FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (int err = hit(Op::Remove, path)) return core::errno_error(err);
  return update::real_file_system().remove(path);
}

}  // namespace fakes
