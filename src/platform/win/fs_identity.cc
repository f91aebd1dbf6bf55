#include "platform/fs_identity.h"

#include "platform/win/security.h"

namespace platform {

// An administrator's token (elevated, or the system account) may open any file.
bool process_is_privileged() { return win::is_elevated(); }

// On Windows the drive's back end runs in the user's own session as that user: no thread ever
// takes another account's file-system identity.
core::Result<FsIdentity> user_fs_identity(const std::string&) {
  return core::unsupported("file-system identities are a POSIX notion");
}

core::Result<ThreadFsIdentity> ThreadFsIdentity::enter(const FsIdentity&) {
  return core::unsupported("file-system identities are a POSIX notion");
}

ThreadFsIdentity::ThreadFsIdentity(ThreadFsIdentity&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

ThreadFsIdentity::~ThreadFsIdentity() = default;

}  // namespace platform
