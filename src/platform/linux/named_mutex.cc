#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "platform/file_util.h"

namespace platform {

NamedMutex create_named_mutex(const std::filesystem::path& dir, std::string_view name) {
  std::string file(name);
  for (char& c : file)
    if (c == '\\' || c == '/') c = '_';
  (void)create_dirs(dir, 0700);
  const std::filesystem::path path = dir / (file + ".lock");
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {MutexOutcome::Created, std::move(fd)};
  return {errno == EWOULDBLOCK ? MutexOutcome::Existed : MutexOutcome::Failed, {}};
}

}  // namespace platform
