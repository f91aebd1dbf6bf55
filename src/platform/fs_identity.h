// The file-system identity of one thread: the user and groups whose rights the system checks when
// the thread opens, creates or removes files. A privileged process serving files for a user takes
// that user's identity on the serving thread only, so that it reaches exactly what the user may
// reach, while its other threads keep theirs: on Linux the user's uid, gid and group list
// (setfsuid, setfsgid and the thread's own groups), on Windows the token of the user signed in at
// a session (the thread impersonates it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

struct FsIdentity {
  unsigned uid = 0;              // Linux
  unsigned gid = 0;              // Linux
  std::vector<unsigned> groups;  // Linux: the supplementary groups
  std::uint32_t session = 0;     // Windows: the session whose signed-in user's token is taken
  bool superuser = false;        // root: whatever it reaches is the whole machine's
  bool operator==(const FsIdentity&) const = default;
};

// True when this process runs with root's rights (effective uid 0): whatever it serves for others
// must then run under their identity.
bool process_is_privileged();

#ifndef _WIN32
// The uid whose file rights the calling thread has now (its own, or the one ThreadFsIdentity gave).
unsigned thread_fs_uid();
#endif

// The identity of the local user `user`, who is signed in at terminal session `session`: on Linux
// the account's uid and primary group and the groups it belongs to (the session is not needed),
// on Windows that session's user token (which only a process with the system's rights gets).
// NotFound when there is no such account or session.
core::Result<FsIdentity> user_fs_identity(const std::string& user, std::uint32_t session);

// The calling thread acts with `identity` until the object is dropped, which gives back the
// thread's previous identity. Only a privileged thread may take another identity: elsewhere, and
// when the kernel does not take the change, enter fails with PermissionDenied and nothing changed.
// Pinned to the thread that entered it: drop it on that thread.
class ThreadFsIdentity {
 public:
  static core::Result<ThreadFsIdentity> enter(const FsIdentity& identity);
  // The calling thread acts with the process's own file rights until the object is dropped, which
  // gives back the identity it had entered: for the process's own files, written from a thread
  // that serves a user. Nothing changes on a thread that has entered no other identity. Fails with
  // PermissionDenied, nothing changed, when the kernel does not take the change.
  static core::Result<ThreadFsIdentity> enter_own();
  ThreadFsIdentity(ThreadFsIdentity&& other) noexcept;
  ThreadFsIdentity& operator=(ThreadFsIdentity&&) = delete;
  ThreadFsIdentity(const ThreadFsIdentity&) = delete;
  ~ThreadFsIdentity();

 private:
  explicit ThreadFsIdentity(FsIdentity previous) : previous_(std::move(previous)) {}
  FsIdentity previous_;
  void* previous_token_ = nullptr;  // Windows: the token the thread impersonated before, if any
  bool active_ = true;
  bool back_to_own_ = false;  // Linux: made by enter_own, so the thread still holds what it entered
};

}  // namespace platform
