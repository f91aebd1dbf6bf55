#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/linux/descriptor_limit.h"
#include "platform/terminal_sessions.h"

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (options.env.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// RLIM_INFINITY until the limit is raised: a soft limit without bound is never raised.
std::atomic<rlim_t> g_started_descriptor_limit{RLIM_INFINITY};

// What a started program is meant to hold: its three standard streams, and nothing else of this
// process's. Descriptors made without close-on-exec (libcurl's connections, a library's pipes)
// would otherwise stay open in every program started here for as long as it runs: a connection
// the window has closed would stay up in its viewers, and a pipe's reader would never see its end.
constexpr int kFirstUnshared = 3;

// Makes `fd` the child's descriptor `target`, left open across the exec.
void hand_over(int fd, int target) {
  if (fd < 0) return;
  if (fd == target) (void)::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
  else (void)::dup2(fd, target);
}

// Closes every descriptor from kFirstUnshared on but those in `keep` (ascending). Only system
// calls: it runs in a child that shares this process's memory.
void close_unshared(const std::vector<int>& keep) {
  bool closed = true;
  unsigned from = kFirstUnshared;
  for (const int fd : keep) {
    if (fd < kFirstUnshared) continue;
    const unsigned kept = static_cast<unsigned>(fd);
    if (kept > from) closed = closed && ::close_range(from, kept - 1, 0) == 0;
    from = kept + 1;
  }
  closed = closed && ::close_range(from, ~0U, 0) == 0;
  if (closed) return;
  // Kernels before 5.9: every number the limit allows.
  rlimit limit{};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = kFirstUnshared; fd < end; ++fd)
    if (!std::binary_search(keep.begin(), keep.end(), static_cast<int>(fd))) (void)::close(static_cast<int>(fd));
}

// vfork and execve, with what posix_spawn cannot do: a parent whose death ends the child, the
// descriptor limit the process started with, and descriptors kept under their own numbers. As posix_spawn's own start does, the child shares
// this process's memory and this thread waits until it runs the program or ends, so that a start
// costs no copy of a large process's memory: between the two calls the child only calls the
// system, with every signal blocked until its handlers are the defaults (a handler run in the
// child would run on this thread's stack). A failed execve is reported through a pipe that a
// successful one closes (a sanitizer may turn vfork into fork, where no memory is shared).
//
// The program starts as posix_spawn starts it below: every signal at its default (those this
// process ignores, such as SIGPIPE, too), none blocked, and only its standard streams open.
core::Result<pid_t> vfork_and_exec(const char* program, char* const* argv, char* const* envp, const SpawnOptions& options,
                                   const std::optional<rlimit>& limit) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::errno_error(errno);
  // What stays open until the exec: the descriptors the child keeps, and the report's end, which
  // the exec closes.
  std::vector<int> open_at_exec = options.keep_fds;
  open_at_exec.push_back(report[1]);
  std::sort(open_at_exec.begin(), open_at_exec.end());
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (limit) (void)::setrlimit(RLIMIT_NOFILE, &*limit);
    hand_over(options.stdin_fd, STDIN_FILENO);
    hand_over(options.stdout_fd, STDOUT_FILENO);
    hand_over(options.stderr_fd, STDERR_FILENO);
    for (const int fd : options.keep_fds) hand_over(fd, fd);
    close_unshared(open_at_exec);
    ::execve(program, argv, envp);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int start_error = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return core::errno_error(start_error);
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof err)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return core::errno_error(err);
}

}  // namespace

void keep_started_descriptor_limit(rlim_t soft) {
  rlim_t none = RLIM_INFINITY;
  g_started_descriptor_limit.compare_exchange_strong(none, soft);
}

std::optional<rlimit> descriptor_limit_for_children() {
  const rlim_t started = g_started_descriptor_limit.load();
  rlimit limit{};
  if (started == RLIM_INFINITY || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == started || (limit.rlim_max != RLIM_INFINITY && started > limit.rlim_max)) return std::nullopt;
  limit.rlim_cur = started;
  return limit;
}

core::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const SpawnOptions& options) {
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(options);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  const std::optional<rlimit> limit = descriptor_limit_for_children();
  if (options.die_with_parent || limit || !options.keep_fds.empty())
    return vfork_and_exec(program.c_str(), argv.data(), envp.data(), options, limit);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, STDIN_FILENO);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, kFirstUnshared);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::errno_error(rc);
  return pid;
}

void kill_child(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

core::Status end_process(pid_t pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return core::invalid_input("no process " + std::to_string(pid));
  // Through a descriptor of the process, so the signal cannot reach another one that took its
  // number meanwhile, and the descriptor tells when it has ended (a zombie has ended).
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH ? core::Status{} : core::errno_error(errno);
  core::Status result;
  if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    result = core::errno_error(errno);
  } else {
    pollfd ended{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, static_cast<int>(wait.count()))) < 0 && errno == EINTR) {
    }
    if (ready == 0) result = core::timed_out("process " + std::to_string(pid) + " is still there");
  }
  ::close(fd);
  return result;
}

void ask_for_short_time_slices() {
  // The kernel's own record of sched_setattr(2); the C library has no wrapper for it.
  struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t sched_policy = SCHED_OTHER;
    std::uint64_t sched_flags = 0;
    std::int32_t sched_nice = 0;
    std::uint32_t sched_priority = 0;
    std::uint64_t sched_runtime = 0;  // for the fair scheduler: the slice asked for, in ns
    std::uint64_t sched_deadline = 0;
    std::uint64_t sched_period = 0;
  } attr;
  attr.sched_nice = ::getpriority(PRIO_PROCESS, 0);  // keep the niceness the process was given
  attr.sched_runtime = 500'000;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

core::Result<int> wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::errno_error(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

core::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
  auto pid = spawn_process(program, args, options);
  if (!pid) return pid.error();
  // The child is reaped when it ends; a failure to start the waiter only leaves it unreaped.
  (void)core::start_detached([p = *pid] { (void)wait_process(p); });
  return {};
}

core::Result<CapturedRun> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::errno_error(errno);
  SpawnOptions with_pipe = options;
  with_pipe.stdout_fd = fds[1];
  auto pid = spawn_process(program, args, with_pipe);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return pid.error();
  }
  CapturedRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto code = wait_process(*pid);
  if (!code) return code.error();
  run.exit_code = *code;
  return run;
}

std::string console_output_text(std::string_view bytes) { return core::lossy_utf8(bytes); }

core::Result<CapturedOutputs> run_capture_outputs(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const SpawnOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return core::errno_error(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return core::errno_error(saved);
  }
  SpawnOptions with_pipes = options;
  with_pipes.stdout_fd = out[1];
  with_pipes.stderr_fd = err[1];
  auto pid = spawn_process(program, args, with_pipes);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    ::close(err[0]);
    return pid.error();
  }
  // Both pipes at once, so a child that fills one while we wait on the other never stalls.
  CapturedOutputs run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.errors};
  int open_pipes = 2;
  char buf[4096];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  auto code = wait_process(*pid);
  if (!code) return code.error();
  run.exit_code = *code;
  return run;
}

void hide_argument_from_system_command_line(std::size_t) {}

std::vector<std::string> own_command_line() {
  auto raw = read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!raw) return args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  auto path = env_text("PATH");
  if (!path || name.empty()) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

core::Result<std::vector<ProcessInfo>> list_processes() {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return core::errno_error(errno, "/proc");
  const unsigned long system_uid = wts::system_account_uid();
  std::vector<ProcessInfo> out;
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::filesystem::path dir = std::filesystem::path("/proc") / entry->d_name;
    auto cmdline = read_file(dir / "cmdline");
    if (!cmdline || cmdline->empty()) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    std::error_code ec;
    info.exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (auto status = read_file(dir / "status")) {
      // "Uid:" then the real, effective, saved and file-system user ids.
      const std::size_t at = status->find("\nUid:");
      if (at != std::string::npos) {
        const char* start = status->c_str() + at + 5;
        char* after_real = nullptr;
        char* after_effective = nullptr;
        const unsigned long real = std::strtoul(start, &after_real, 10);
        const unsigned long effective = std::strtoul(after_real, &after_effective, 10);
        info.own_user = after_real != start && real == ::getuid();
        info.system_account = after_effective != after_real && real == system_uid && effective == system_uid;
      }
    }
    std::size_t start = 0;
    while (start < cmdline->size()) {
      std::size_t nul = cmdline->find('\0', start);
      if (nul == std::string::npos) nul = cmdline->size();
      info.argv.push_back(cmdline->substr(start, nul - start));
      start = nul + 1;
    }
    out.push_back(std::move(info));
  }
  return out;
}

void exit_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

void end_process_now() {
  ::raise(SIGKILL);
  std::_Exit(137);
}

}  // namespace platform
