// Named mutexes of one user's session, as a second start of a program finds them: a lock file per
// name in a folder private to the user. Creating one takes an exclusive flock on the file and
// keeps it while the handle lives; the system drops the lock when the process ends, so a name is
// never left taken by a program that is gone.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/unique_fd.h"

namespace platform {

enum class MutexOutcome {
  Created,  // this handle holds the name now
  Existed,  // another handle holds it
  Failed,   // the lock file could not be opened or locked
};

struct NamedMutex {
  MutexOutcome outcome = MutexOutcome::Failed;
  core::UniqueFd handle;  // open (and holding the name) only for Created
};

// The mutex `name` (for example "Local\Quillmere-view-ab12CD") in `dir`, created (mode 0700) when
// missing. The lock file is the name with every '\' and '/' replaced by '_', and ".lock".
NamedMutex create_named_mutex(const std::filesystem::path& dir, std::string_view name);

}  // namespace platform
