#include "platform/fs_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace platform {
namespace {

// The raw system calls act on the calling thread alone; the C library's setgroups changes every
// thread of the process.
std::vector<gid_t> thread_groups() {
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0) {
    const long got = ::syscall(SYS_getgroups, groups.size(), groups.data());
    groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return groups;
}

// The kernel keeps a group list sorted.
bool same_groups(std::vector<gid_t> a, std::vector<gid_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid report the previous value whether or not they succeed: asking with an
// invalid id (-1) tells the value in force.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// While the thread has entered another identity: the one it had before, the process's own, which
// enter_own gives back for a while.
thread_local std::optional<FsIdentity> own_while_entered;

void apply(const FsIdentity& identity) {
  // The uid first when going back to root, last when leaving it: the group calls need root's rights.
  if (identity.uid == 0) ::setfsuid(0);
  (void)set_thread_groups(identity.groups);
  ::setfsgid(identity.gid);
  ::setfsuid(identity.uid);
}

// Whether the calling thread acts with `identity` now.
bool has(const FsIdentity& identity) {
  return current_fsuid() == identity.uid && current_fsgid() == identity.gid && same_groups(thread_groups(), identity.groups);
}

}  // namespace

bool process_is_privileged() { return ::geteuid() == 0; }

unsigned thread_fs_uid() { return current_fsuid(); }

core::Result<FsIdentity> user_fs_identity(const std::string& user, std::uint32_t) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (err != 0) return core::errno_error(err, "user " + user);
  if (!found) return core::not_found("no local account " + user);
  FsIdentity identity{entry.pw_uid, entry.pw_gid, {}};
  identity.superuser = entry.pw_uid == 0;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(user.c_str(), entry.pw_gid, groups.data(), &count) < 0)
    groups.resize(static_cast<std::size_t>(count));
  groups.resize(static_cast<std::size_t>(count));
  identity.groups = std::move(groups);
  return identity;
}

core::Result<ThreadFsIdentity> ThreadFsIdentity::enter(const FsIdentity& identity) {
  FsIdentity previous{current_fsuid(), current_fsgid(), thread_groups()};
  if (previous.uid != 0 || own_while_entered || !process_is_privileged())
    return core::permission_denied("only a privileged thread takes another user's file rights");
  apply(identity);
  if (!has(identity)) {
    apply(previous);
    return core::permission_denied("the system refused the user's file rights");
  }
  own_while_entered = previous;
  return ThreadFsIdentity(std::move(previous));
}

core::Result<ThreadFsIdentity> ThreadFsIdentity::enter_own() {
  if (!own_while_entered) {
    ThreadFsIdentity unchanged{FsIdentity{}};
    unchanged.active_ = false;
    return unchanged;
  }
  FsIdentity entered{current_fsuid(), current_fsgid(), thread_groups()};
  apply(*own_while_entered);
  if (!has(*own_while_entered)) {
    apply(entered);
    return core::permission_denied("the system refused the process's own file rights");
  }
  ThreadFsIdentity back{std::move(entered)};
  back.back_to_own_ = true;
  return back;
}

ThreadFsIdentity::ThreadFsIdentity(ThreadFsIdentity&& other) noexcept
    : previous_(std::move(other.previous_)),
      previous_token_(std::exchange(other.previous_token_, nullptr)),
      active_(std::exchange(other.active_, false)),
      back_to_own_(other.back_to_own_) {}

ThreadFsIdentity::~ThreadFsIdentity() {
  if (!active_) return;
  apply(previous_);
  if (!back_to_own_) own_while_entered.reset();
}

}  // namespace platform
