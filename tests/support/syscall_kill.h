// Test helper: a crash at one exact step. The body runs in a child process traced with ptrace (every
// thread of it), and the child is killed with SIGKILL at the first system call a test picks, either
// as the call begins (it never runs) or as it returns (it ran, nothing after it did). Linux on
// x86-64.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// One system call as it begins.
struct Syscall {
  pid_t thread = 0;
  pid_t process = 0;  // the traced process, whose first thread has its id
  long number = 0;
  unsigned long long args[6] = {};
  // The text at an address of the traced process (a path argument).
  std::string text_at(unsigned long long address) const {
    std::string text;
    const int mem = ::open(("/proc/" + std::to_string(thread) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return text;
    char c;
    while (text.size() < 4096 && ::pread(mem, &c, 1, static_cast<off_t>(address + text.size())) == 1 && c != 0)
      text += c;
    ::close(mem);
    return text;
  }
  // The path that a folder descriptor (or AT_FDCWD) and the name at an address give.
  std::string path_at(unsigned long long dir, unsigned long long address) const {
    const std::string name = text_at(address);
    if (name.starts_with('/')) return name;
    const std::string folder = "/proc/" + std::to_string(thread) +
                               (static_cast<int>(dir) == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(static_cast<int>(dir)));
    std::error_code error;
    const auto place = std::filesystem::read_symlink(folder, error);
    return error ? name : (place / name).string();
  }
  // A rename of any kind (rename, renameat, renameat2): its old and new paths.
  std::optional<std::pair<std::string, std::string>> renamed() const {
    if (number == SYS_rename) return std::pair(path_at(AT_FDCWD, args[0]), path_at(AT_FDCWD, args[1]));
    if (number == SYS_renameat || number == SYS_renameat2) return std::pair(path_at(args[0], args[1]), path_at(args[2], args[3]));
    return std::nullopt;
  }
  // A call that makes a new item under a name (a file opened with O_CREAT, a folder, a name given
  // to a file made without one): its path.
  std::optional<std::string> made() const {
    if (number == SYS_open && (args[1] & O_CREAT)) return path_at(AT_FDCWD, args[0]);
    if (number == SYS_openat && (args[2] & O_CREAT)) return path_at(args[0], args[1]);
    if (number == SYS_linkat) return path_at(args[2], args[3]);
    if (number == SYS_mkdir) return path_at(AT_FDCWD, args[0]);
    if (number == SYS_mkdirat) return path_at(args[0], args[1]);
    return std::nullopt;
  }
};

enum class KillWhen { Before, After };

// Runs `body` in a child process and kills it at the first call that `picks` chooses, `when` says
// on which side of the call. The child's exit code when nothing was picked, -1 when it was killed.
inline int run_killed_at(const std::function<int()>& body, const std::function<bool(const Syscall&)>& picks,
                         KillWhen when) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -2;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  std::map<pid_t, bool> in_call;  // per thread: between a call's beginning and its return
  std::map<pid_t, bool> doomed;   // per thread: killed when its call returns
  for (;;) {
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) return -2;
    if (thread == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      const bool begins = !in_call[thread];
      in_call[thread] = begins;
      bool kill = !begins && doomed[thread];
      if (begins) {
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, thread, nullptr, &regs);
        Syscall call{thread, child, static_cast<long>(regs.orig_rax), {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9}};
        if (picks(call)) {
          if (when == KillWhen::Before) kill = true;
          else doomed[thread] = true;
        }
      }
      if (kill) {
        ::kill(child, SIGKILL);
        // Every traced thread is this tracer's to reap, and the process is reported gone only once
        // its other threads are.
        for (pid_t reaped; (reaped = ::waitpid(-1, &status, __WALL)) > 0;)
          if (reaped == child && (WIFEXITED(status) || WIFSIGNALED(status))) break;
        return -1;
      }
    } else if (status >> 16 == 0 && WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // a signal for the child: it gets it
    }
    ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
}

}  // namespace test_support
