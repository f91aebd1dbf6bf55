#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "core/unique_fd.h"
#include "platform/local_groups.h"
#include "service/install_node.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// Gives an existing entry (not a link) the group and mode; a missing one is left alone.
void set_rights(const fs::path& path, bool folder, std::optional<gid_t> group, mode_t mode) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0)));
  if (!fd) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) || st.st_nlink != 1)) return;
  if (group) (void)::fchown(fd.get(), static_cast<uid_t>(-1), *group);
  (void)::fchmod(fd.get(), mode);
}

}  // namespace

void bound_shared_folder_rights(const fs::path& folder) {
  const auto group = platform::local_group_id(platform::kAccessGroup);
  if (!group) return;
  if (::geteuid() == 0) {
    // The folder is root's: a member who owned it could give it to anyone.
    core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
    if (fd) (void)::fchown(fd.get(), 0, static_cast<gid_t>(-1));
  }
  set_rights(folder, true, *group, 03770);
  for (const char* name : {"config.json", "config.json.lock", "quillmere.log"})
    set_rights(folder / name, false, *group, 0660);
  // Root's own records (an install over an older one may find them group-writable).
  for (const char* name : {"setup.json", "service.status", "host-session.alive", "install.result"})
    set_rights(folder / name, false, *group, 0644);
}

}  // namespace service
