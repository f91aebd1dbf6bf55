// The soft limit on open descriptors this process was started with, kept by
// sock::raise_descriptor_limit when it raises the limit (socket.cc), so that the programs the
// process starts get it back (process.cc): many programs still watch descriptors with select(),
// which breaks past 1,023, and a program started from the desktop expects the desktop's limit.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace platform {

// Records `soft` as the started limit; only the first call counts.
void keep_started_descriptor_limit(rlim_t soft);
// The limit a started program gets: the started soft limit under the hard one in force, while the
// soft limit in force differs from it; none otherwise (never raised, or already back).
std::optional<rlimit> descriptor_limit_for_children();

}  // namespace platform
