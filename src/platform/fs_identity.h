// The file-system identity of one thread: the user and groups whose rights the kernel checks when
// the thread opens, creates or removes files. A privileged process serving files for a user takes
// that user's identity on the serving thread only (setfsuid, setfsgid and the thread's own group
// list), so that it reaches exactly what the user may reach, while its other threads keep theirs.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

struct FsIdentity {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // the supplementary groups
  bool operator==(const FsIdentity&) const = default;
};

// True when this process runs with root's rights (effective uid 0): whatever it serves for others
// must then run under their identity.
bool process_is_privileged();

// The identity of a local user: the account's uid and primary group and the groups it belongs to.
// NotFound when there is no such account.
core::Result<FsIdentity> user_fs_identity(const std::string& user);

// The calling thread acts with `identity` until the object is dropped, which gives back the
// thread's previous identity. Only a privileged thread may take another identity: elsewhere, and
// when the kernel does not take the change, enter fails with PermissionDenied and nothing changed.
// Pinned to the thread that entered it: drop it on that thread.
class ThreadFsIdentity {
 public:
  static core::Result<ThreadFsIdentity> enter(const FsIdentity& identity);
  ThreadFsIdentity(ThreadFsIdentity&& other) noexcept;
  ThreadFsIdentity& operator=(ThreadFsIdentity&&) = delete;
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ~ThreadFsIdentity();

 private:
  explicit ThreadFsIdentity(FsIdentity previous) : previous_(std::move(previous)) {}
  FsIdentity previous_;
  bool active_ = true;
};

}  // namespace platform
