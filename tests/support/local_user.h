// Test helper: a fresh local account, for tests that run an attack as an unprivileged user. Making
// one needs root and useradd; LocalUser::create gives nothing otherwise and the test skips with a
// message. The account (and its own group) is removed when the object goes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/helpers.h"
#include "platform/local_groups.h"
#include "platform/process.h"

namespace test_support {

// Waits for a child process to end: its exit status, or -1 when it did not exit (or none was
// started).
inline int wait_for_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LocalUser {
 public:
  // A new account "qmt" + random letters, in `groups` (which must exist) besides its own group.
  static std::unique_ptr<LocalUser> create(const std::vector<std::string>& groups = {}) {
    if (::geteuid() != 0) return nullptr;
    const std::string name = "qmt" + lower(core::random_id(10));
    std::vector<std::string> args = {"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin"};
    if (!groups.empty()) {
      std::string list;
      for (const auto& g : groups) list += (list.empty() ? "" : ",") + g;
      args.insert(args.end(), {"--groups", list});
    }
    args.push_back(name);
    if (!run_tool("/usr/sbin/useradd", args)) return nullptr;
    const passwd* pw = ::getpwnam(name.c_str());
    if (pw == nullptr) return nullptr;
    // Another test's account tool rewriting the group file at the same moment can drop the new
    // account from a group: it is put there again until the file says so.
    for (const auto& g : groups)
      if (!platform::add_local_group_member(g, name)) return nullptr;
    return std::unique_ptr<LocalUser>(new LocalUser(name, pw->pw_uid, pw->pw_gid));
  }

  ~LocalUser() { (void)run_tool("/usr/sbin/userdel", {name_}); }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Starts `body` in a child process with this account's user, group and supplementary groups; the
  // child ends with its return value. Gives the child's pid, or -1.
  pid_t start(const std::function<int()>& body) const {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::initgroups(name_.c_str(), gid_) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(125);
    ::_exit(body());
  }

  // Starts a process of this account that opens `file` with `flags` (a file of its own gets `mode`,
  // whatever the umask) and holds an exclusive lock (flock) on it until it is ended. Gives its pid
  // once it holds the lock; -1 when it could not take it (the process is then gone).
  pid_t hold_lock(const std::string& file, int flags, mode_t mode = 0) const {
    // Closed on exec, so that no program another thread of the test starts meanwhile keeps the
    // write end open (the holder itself runs no program).
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = start([&] {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
      if ((flags & O_CREAT) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, mode) != 0) return 1;
      if (::flock(fd, LOCK_EX) != 0) return 1;
      if (::write(ready[1], "r", 1) != 1) return 2;
      for (;;) ::pause();
    });
    ::close(ready[1]);
    char byte = 0;
    const bool holding = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (holding) return pid;
    end(pid);
    return -1;
  }

  // Ends a process that start() started and waits for it; nothing for -1.
  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Runs `body` as start() does and waits for it: its return value, or -1 when it could not run.
  int run(const std::function<int()>& body) const { return wait_for_exit(start(body)); }

 private:
  LocalUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c >= '0' && c <= '9' ? 'a' + (c - '0') : c);
    return s;
  }

  // useradd and userdel take a lock on the account files that tests running beside this one may
  // hold for a moment: they are tried again for a while.
  static bool run_tool(const char* tool, const std::vector<std::string>& args) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto r = platform::run_capture_outputs(tool, args);
      if (r && r->exit_code == 0) return true;
      // Exit codes 1 and 10: the password or group file could not be locked or updated.
      if (!r || (r->exit_code != 1 && r->exit_code != 10) || std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string name_;
  uid_t uid_;
  gid_t gid_;
};

// Starts `body` in a child process as `account`, or as this process's own account when none; the
// child ends with its return value. Gives the child's pid, or -1.
inline pid_t start_as(const LocalUser* account, const std::function<int()>& body) {
  if (account) return account->start(body);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Runs `body` as start_as does and waits for it: its return value, or -1.
inline int run_as(const LocalUser* account, const std::function<int()>& body) {
  return wait_for_exit(start_as(account, body));
}

}  // namespace test_support
