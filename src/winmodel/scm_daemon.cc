#include "winmodel/scm_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "platform/command_line.h"
#include "platform/file_util.h"
#include "platform/local_socket.h"
#include "platform/service_manager_protocol.h"

extern char** environ;

namespace winmodel {
namespace scm = platform::scm;
namespace winerr = platform::winerr;

namespace {

// What services.json keeps of one service.
struct ServiceRecord {
  std::string name;
  scm::ServiceConfig config;
  std::string description;
  scm::FailureActions failure_actions;
  bool failure_actions_flag = false;
  std::uint32_t state = scm::kStopped;
  std::uint32_t pid = 0;
  std::uint32_t win32_exit_code = 0;
  bool delete_pending = false;
};

struct ServicesFile {
  std::vector<ServiceRecord> services;
};

}  // namespace
}  // namespace winmodel

template <>
struct core::json::Record<winmodel::ServiceRecord> {
  using S = winmodel::ServiceRecord;
  static constexpr std::string_view name = "ServiceRecord";
  static constexpr auto fields = std::tuple{
      required("name", &S::name),         field("config", &S::config),
      field("description", &S::description), field("failure_actions", &S::failure_actions),
      field("failure_actions_flag", &S::failure_actions_flag), field("state", &S::state),
      field("pid", &S::pid),              field("win32_exit_code", &S::win32_exit_code),
      field("delete_pending", &S::delete_pending)};
};

template <>
struct core::json::Record<winmodel::ServicesFile> {
  static constexpr std::string_view name = "ServicesFile";
  static constexpr auto fields = std::tuple{field("services", &winmodel::ServicesFile::services)};
};

namespace winmodel {
namespace {

using Clock = std::chrono::steady_clock;

// How long the daemon's shutdown waits for services to end after the shutdown control.
constexpr std::chrono::seconds kShutdownGrace{5};
// How long ControlService waits for the handler's answer (Windows: 30 s).
constexpr std::chrono::seconds kControlTimeout{30};

// One started service process.
struct Process {
  pid_t pid = 0;
  core::UniqueFd pidfd;
  core::UniqueFd channel;
  std::vector<std::string> args;
  bool connected = false;  // the dispatcher said hello
  bool exited = false;
  bool killed = false;     // ended by the daemon (start time-out, shutdown): not a failure
  std::optional<std::uint32_t> control_reply;
};

struct Service {
  ServiceRecord record;
  scm::ServiceStatus status;
  std::shared_ptr<Process> process;
  std::uint32_t failure_count = 0;
  std::optional<Clock::time_point> last_failure;
  std::uint64_t restart_token = 0;  // a scheduled restart runs only while this is unchanged
  bool control_busy = false;        // one control at a time
};

bool wanted_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ProgramData", "ProgramFiles", "SystemRoot", "APPDATA",
                                                "LOCALAPPDATA", "USERPROFILE", "COMPUTERNAME", "USERNAME",
                                                "PATH",        "HOME",         "TMPDIR",     "LANG"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return (name.starts_with("QUILLMERE_") && name != scm::kChannelVariable) || name.starts_with("QUILLVAULT_");
}

// The control's required access right; 0 for a control ControlService refuses (87).
std::uint32_t control_right(std::uint32_t control) {
  switch (control) {
    case scm::kControlStop: return scm::kServiceStop;
    case scm::kControlPause:
    case scm::kControlContinue: return scm::kServicePauseContinue;
    case scm::kControlInterrogate: return scm::kServiceInterrogate;
    default: return control >= 128 && control <= 255 ? scm::kServiceUserDefinedControl : 0;
  }
}

std::uint32_t op_right(const scm::ScmRequest& r) {
  if (r.op == "start") return scm::kServiceStart;
  if (r.op == "control") return control_right(r.control);
  if (r.op == "query_status") return scm::kServiceQueryStatus;
  if (r.op == "query_config" || r.op == "query_description" || r.op == "query_failure_actions" ||
      r.op == "query_flag")
    return scm::kServiceQueryConfig;
  if (r.op == "change_config" || r.op == "set_description" || r.op == "set_failure_actions" || r.op == "set_flag")
    return scm::kServiceChangeConfig;
  if (r.op == "delete") return scm::kServiceDelete;
  return 0;
}

}  // namespace

// Bounds of the requests any local user may send.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxReading = 128;
constexpr int kMaxAnswering = 16;
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr std::uint32_t kNotEnoughMemory = 8;

// The log of the daemon and of its services' output: past this size it is moved to scmd.log.old
// (replacing the one before) and begun anew, as the program's own log is.
constexpr std::uint64_t kLogLimit = 4 * 1024 * 1024;

// Opens the log for appending, readable by the manager's account alone (also when an earlier
// version made the file for everyone).
core::UniqueFd open_log(const std::filesystem::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) (void)::fchmod(fd.get(), 0600);
  return fd;
}

struct ScmDaemon::Impl {
  Options options;
  std::mutex log_mu;
  core::UniqueFd log_fd;  // guarded by log_mu
  // The services' standard output and error: a pipe the daemon drains into the log, so that what
  // they print is bounded like everything else there.
  core::UniqueFd output_read, output_write, output_stop;
  std::thread output_thread;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Service>> services;  // guarded by mu
  bool stopping = false;                                    // guarded by mu
  std::atomic<int> live_threads = 0;  // lowered under mu, so the shutdown's wait sees it

  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() {
    if (!output_thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(output_stop.get(), &one, sizeof one);
    output_thread.join();
  }

  void append(std::string_view text) {
    std::lock_guard lock(log_mu);
    if (!log_fd) return;
    struct stat st {};
    if (::fstat(log_fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLogLimit) {
      const auto file = options.dir / "scmd.log";
      (void)::rename(file.c_str(), (options.dir / "scmd.log.old").c_str());
      log_fd = open_log(file);
      if (!log_fd) return;
    }
    (void)!::write(log_fd.get(), text.data(), text.size());
  }

  void log(std::string_view line) { append("[scmd] " + std::string(line) + "\n"); }

  // Thread body: copies the services' output into the log until the daemon object goes.
  void drain_output() {
    std::vector<char> buf(64 * 1024);
    pollfd fds[2] = {{output_read.get(), POLLIN, 0}, {output_stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(output_read.get(), buf.data(), buf.size());
      if (n > 0) append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      else if (n == 0 || errno != EINTR) return;
    }
  }

  // Starts a detached thread that the shutdown waits for. Callable with or without mu held. False
  // when the system refuses a thread.
  template <typename F>
  bool start_thread(F&& body) {
    ++live_threads;
    try {
      std::thread([this, body = std::forward<F>(body)]() mutable {
        body();
        {
          std::lock_guard lock(mu);
          --live_threads;
        }
        cv.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      --live_threads;
      log("a thread could not be started");
      return false;
    }
  }

  // ---- records ------------------------------------------------------------------------------

  core::Status load() {
    auto file = options.dir / "services.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    auto text = platform::read_file(file);
    if (!text) return text.error();
    auto data = core::json::parse<ServicesFile>(*text);
    if (!data) return data.error().with_context(file.string());
    for (auto& r : data->services) {
      auto s = std::make_shared<Service>();
      r.state = scm::kStopped;  // no process outlives the daemon
      r.pid = 0;
      s->record = r;
      s->status.win32_exit_code = r.win32_exit_code;
      if (r.delete_pending) continue;  // it stopped with the daemon, so its delete is done
      services[r.name] = s;
    }
    return {};
  }

  // Caller holds mu.
  void save() {
    ServicesFile data;
    for (auto& [name, s] : services) {
      ServiceRecord r = s->record;
      r.state = s->status.current_state;
      r.pid = s->process ? static_cast<std::uint32_t>(s->process->pid) : 0;
      r.win32_exit_code = s->status.win32_exit_code;
      data.services.push_back(std::move(r));
    }
    auto written = platform::write_file_atomic(options.dir / "services.json", core::json::to_json(data, true), 0644);
    if (!written) log("services.json not written: " + written.error().message);
  }

  // ---- processes ----------------------------------------------------------------------------

  static bool send(Process& p, const scm::ChannelMessage& m) {
    std::string text = core::json::to_json(m);
    return ::send(p.channel.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
  }

  // Spawns the service's program with its channel; the error is a Windows code.
  platform::WinResult<std::shared_ptr<Process>> spawn(const Service& s) {
    using R = platform::WinResult<std::shared_ptr<Process>>;
    auto argv_strings = platform::split_command_line(s.record.config.binary_path);
    if (argv_strings.empty() || argv_strings[0].empty()) return R::failure(winerr::kFileNotFound);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return R::failure(winerr::kFileNotFound);
    core::UniqueFd ours(pair[0]);
    // Kept above the descriptor numbers the child's actions write, so the dup2 below always copies.
    core::UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
    ::close(pair[1]);
    core::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (wanted_variable(entry.substr(0, entry.find('=')))) env_strings.emplace_back(entry);
    }
    env_strings.push_back(std::string(scm::kChannelVariable) + "=3");

    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (null_fd) posix_spawn_file_actions_adddup2(&actions, null_fd.get(), STDIN_FILENO);
    if (output_write) {
      posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDERR_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      log("cannot start " + s.record.name + " (" + argv_strings[0] + "): " + std::strerror(rc));
      return R::failure(winerr::kFileNotFound);
    }
    auto p = std::make_shared<Process>();
    p->pid = pid;
    p->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    p->channel = std::move(ours);
    return p;
  }

  // StartService. Caller holds `lock` (on mu); it is released while waiting for the dispatcher.
  std::uint32_t start_service(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& s,
                              std::vector<std::string> args) {
    if (s->record.delete_pending) return winerr::kServiceMarkedForDelete;
    if (s->record.config.start_type == scm::kDisabled) return winerr::kServiceDisabled;
    if (s->process) return winerr::kServiceAlreadyRunning;
    if (stopping) return winerr::kServiceRequestTimeout;
    auto spawned = spawn(*s);
    if (!spawned) return spawned.code();
    auto p = *spawned;
    p->args = std::move(args);
    ++s->restart_token;
    s->process = p;
    s->status = scm::ServiceStatus{};
    s->status.current_state = scm::kStartPending;
    s->status.process_id = static_cast<std::uint32_t>(p->pid);
    log("started " + s->record.name + " (pid " + std::to_string(p->pid) + ")");
    save();
    if (!start_thread([this, s, p] { monitor(s, p); })) {
      // Nobody would watch the process: it does not run unwatched.
      p->killed = true;
      ::kill(p->pid, SIGKILL);
      while (::waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      s->process = nullptr;
      s->status.current_state = scm::kStopped;
      s->status.process_id = 0;
      save();
      return kNotEnoughMemory;
    }

    cv.wait_for(lock, options.start_timeout, [&] { return p->connected || p->exited || stopping; });
    if (p->connected) return 0;
    if (p->exited) return winerr::kProcessAborted;
    p->killed = true;
    ::kill(p->pid, SIGKILL);
    log(s->record.name + ": no dispatcher in time, killed");
    return winerr::kServiceRequestTimeout;
  }

  // Caller holds mu.
  void on_message(Service& s, Process& p, const scm::ChannelMessage& m) {
    if (m.op == "connect") {
      if (p.connected) return;
      p.connected = true;
      scm::ChannelMessage start;
      start.op = "start";
      start.args = p.args;
      send(p, start);
    } else if (m.op == "status") {
      s.status = m.status;
      s.status.process_id = static_cast<std::uint32_t>(p.pid);
      save();
    } else if (m.op == "control_reply") {
      p.control_reply = m.code;
    }
    cv.notify_all();
  }

  // Reads the channel and waits for the process's end; then records the end.
  void monitor(std::shared_ptr<Service> s, std::shared_ptr<Process> p) {
    std::string buf(scm::kMaxChannelPacket, '\0');
    auto receive = [&](int flags) {
      ssize_t n = ::recv(p->channel.get(), buf.data(), buf.size(), flags);
      if (n > 0) {
        auto m = core::json::parse<scm::ChannelMessage>(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        std::lock_guard lock(mu);
        if (m) on_message(*s, *p, *m);
      }
      return n;
    };
    bool channel_open = true;
    for (;;) {
      pollfd fds[2] = {{channel_open ? p->channel.get() : -1, POLLIN, 0}, {p->pidfd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        ssize_t n = receive(MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) channel_open = false;
        continue;  // messages first, then the end
      }
      if (fds[1].revents != 0) break;
    }
    while (channel_open && receive(MSG_DONTWAIT) > 0) {
    }
    int wstatus = 0;
    while (::waitpid(p->pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    on_exit(s, *p, wstatus);
  }

  // Caller holds mu.
  void on_exit(const std::shared_ptr<Service>& s, Process& p, int wstatus) {
    const bool reported_stop = s->status.current_state == scm::kStopped;
    const bool flagged = s->record.failure_actions_flag && s->status.win32_exit_code != 0;
    const bool failure = !p.killed && !stopping && (!reported_stop || flagged);
    if (!reported_stop) s->status.win32_exit_code = winerr::kProcessAborted;
    s->status.current_state = scm::kStopped;
    s->status.controls_accepted = 0;
    s->status.process_id = 0;
    s->status.check_point = 0;
    s->status.wait_hint = 0;
    p.exited = true;
    if (s->process.get() == &p) s->process.reset();
    std::string how = WIFEXITED(wstatus) ? "exit code " + std::to_string(WEXITSTATUS(wstatus))
                                         : "signal " + std::to_string(WTERMSIG(wstatus));
    log(s->record.name + " ended (" + how + (reported_stop ? ", reported STOPPED" : ", no STOPPED report") + ")");
    if (s->record.delete_pending) {
      auto it = services.find(s->record.name);
      if (it != services.end() && it->second == s) services.erase(it);
      log(s->record.name + " deleted");
    } else if (failure) {
      failure_action(s);
    }
    save();
    cv.notify_all();
  }

  // Caller holds mu.
  void failure_action(const std::shared_ptr<Service>& s) {
    const auto now = Clock::now();
    const auto& fa = s->record.failure_actions;
    if (s->last_failure && fa.reset_period_s != 0xFFFFFFFFu &&
        now - *s->last_failure >= std::chrono::seconds(fa.reset_period_s))
      s->failure_count = 0;
    ++s->failure_count;
    s->last_failure = now;
    if (fa.actions.empty()) return;
    const auto& action = fa.actions[std::min<std::size_t>(s->failure_count, fa.actions.size()) - 1];
    if (action.type != scm::kActionRestart) {
      if (action.type != scm::kActionNone) log(s->record.name + ": failure action " + std::to_string(action.type) + " is not modelled");
      return;
    }
    log(s->record.name + ": failure " + std::to_string(s->failure_count) + ", restart in " +
        std::to_string(action.delay_ms) + " ms");
    const std::uint64_t token = ++s->restart_token;
    const auto due = now + std::chrono::milliseconds(action.delay_ms);
    const bool timer = start_thread([this, s, token, due] {
      std::unique_lock lock(mu);
      cv.wait_until(lock, due, [&] { return stopping || s->restart_token != token; });
      if (stopping || s->restart_token != token) return;
      auto it = services.find(s->record.name);
      if (it == services.end() || it->second != s) return;
      std::uint32_t code = start_service(lock, s, {});
      if (code != 0) log(s->record.name + ": restart failed with " + std::to_string(code));
    });
    if (!timer) log(s->record.name + ": restart failed with " + std::to_string(kNotEnoughMemory));
  }

  // ControlService. Caller holds `lock`.
  platform::WinResult<scm::ServiceStatus> control(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Service>& s,
                                                 std::uint32_t code) {
    using R = platform::WinResult<scm::ServiceStatus>;
    auto p = s->process;
    if (!p || s->status.current_state == scm::kStopped) return R::failure(winerr::kServiceNotActive);
    if (!p->connected) return R::failure(winerr::kServiceCannotAcceptCtrl);
    const std::uint32_t accepted = s->status.controls_accepted;
    bool allowed = code == scm::kControlInterrogate || (code >= 128 && code <= 255) ||
                   (code == scm::kControlStop && (accepted & scm::kAcceptStop)) ||
                   ((code == scm::kControlPause || code == scm::kControlContinue) && (accepted & scm::kAcceptPauseContinue));
    if (!allowed) return R::failure(winerr::kInvalidServiceControl);
    cv.wait(lock, [&] { return !s->control_busy || p->exited; });
    if (p->exited) return R::failure(winerr::kServiceNotActive);
    s->control_busy = true;
    p->control_reply.reset();
    scm::ChannelMessage m;
    m.op = "control";
    m.control = code;
    send(*p, m);
    bool answered = cv.wait_for(lock, kControlTimeout, [&] { return p->control_reply || p->exited || stopping; });
    s->control_busy = false;
    cv.notify_all();
    if (!answered) return R::failure(winerr::kServiceRequestTimeout);
    if (p->control_reply && *p->control_reply != 0) return R::failure(*p->control_reply);
    return s->status;
  }

  // ---- requests -----------------------------------------------------------------------------

  scm::ScmReply handle(const scm::ScmRequest& r, unsigned uid) {
    scm::ScmReply reply;
    const bool admin = uid == ::geteuid();
    auto may_manager = [&](std::uint32_t access) { return admin || (access & ~scm::kManagerConnect) == 0; };
    auto may_service = [&](std::uint32_t access) { return admin || (access & ~scm::kServiceQueryStatus) == 0; };
    auto fail = [&](std::uint32_t code) {
      reply.code = code;
      return reply;
    };

    std::unique_lock lock(mu);
    if (r.op == "open_manager") return may_manager(r.access) ? reply : fail(winerr::kAccessDenied);
    if (r.op == "create") {
      if (!may_manager(r.access) || !(r.access & scm::kManagerCreateService) || !may_service(r.service_access))
        return fail(winerr::kAccessDenied);
      if (r.name.empty() || r.name.find_first_of("/\\") != std::string::npos) return fail(winerr::kInvalidName);
      if (r.config.binary_path.empty()) return fail(winerr::kInvalidParameter);
      if (auto it = services.find(r.name); it != services.end())
        return fail(it->second->record.delete_pending ? winerr::kServiceMarkedForDelete : winerr::kServiceExists);
      auto s = std::make_shared<Service>();
      s->record.name = r.name;
      s->record.config = r.config;
      s->record.config.account = "LocalSystem";
      services[r.name] = s;
      log("created " + r.name + ": " + r.config.binary_path);
      save();
      return reply;
    }

    auto it = services.find(r.name);
    if (r.op == "open") {
      if (!may_service(r.access)) return fail(winerr::kAccessDenied);
      return it == services.end() ? fail(winerr::kServiceDoesNotExist) : reply;
    }
    if (it == services.end()) return fail(winerr::kServiceDoesNotExist);
    auto s = it->second;
    const std::uint32_t right = op_right(r);
    if (r.op == "control" && right == 0) return fail(winerr::kInvalidParameter);
    if (right == 0) return fail(winerr::kInvalidParameter);  // unknown operation
    if (!may_service(r.access) || !(r.access & right)) return fail(winerr::kAccessDenied);

    if (r.op == "start") {
      std::uint32_t code = start_service(lock, s, r.args);
      return code ? fail(code) : reply;
    }
    if (r.op == "control") {
      auto status = control(lock, s, r.control);
      if (!status) return fail(status.code());
      reply.status = *status;
      return reply;
    }
    if (r.op == "query_status") {
      reply.status = s->status;
      return reply;
    }
    if (r.op == "query_config") {
      reply.config = s->record.config;
      return reply;
    }
    if (r.op == "query_description") {
      reply.text = s->record.description;
      return reply;
    }
    if (r.op == "query_failure_actions") {
      reply.failure_actions = s->record.failure_actions;
      return reply;
    }
    if (r.op == "query_flag") {
      reply.flag = s->record.failure_actions_flag;
      return reply;
    }
    if (s->record.delete_pending) return fail(winerr::kServiceMarkedForDelete);
    if (r.op == "change_config") {
      auto account = s->record.config.account;
      s->record.config = r.config;
      s->record.config.account = account;
    } else if (r.op == "set_description") {
      s->record.description = r.text;
    } else if (r.op == "set_failure_actions") {
      s->record.failure_actions = r.failure_actions;
    } else if (r.op == "set_flag") {
      s->record.failure_actions_flag = r.flag;
    } else if (r.op == "delete") {
      ++s->restart_token;
      if (s->process) {
        s->record.delete_pending = true;
        log(r.name + " marked for deletion");
      } else {
        services.erase(it);
        log(r.name + " deleted");
      }
    }
    save();
    return reply;
  }

  // Answers one whole request (a client sends it and shuts its sending side).
  void answer(int fd, unsigned uid, std::string_view text) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    scm::ScmReply reply;
    auto request = core::json::parse<scm::ScmRequest>(text);
    if (!request) reply.code = winerr::kInvalidParameter;
    else reply = handle(*request, uid);
    platform::send_all(fd, core::json::to_json(reply));
  }

  // ---- life ---------------------------------------------------------------------------------

  void shutdown() {
    std::unique_lock lock(mu);
    stopping = true;
    cv.notify_all();
    for (auto& [name, s] : services) {
      if (s->process && s->process->connected && (s->status.controls_accepted & scm::kAcceptShutdown)) {
        scm::ChannelMessage m;
        m.op = "control";
        m.control = scm::kControlShutdown;
        send(*s->process, m);
      }
    }
    auto any_process = [&] {
      return std::any_of(services.begin(), services.end(), [](const auto& e) { return e.second->process != nullptr; });
    };
    cv.wait_for(lock, kShutdownGrace, [&] { return !any_process(); });
    for (auto& [name, s] : services) {
      if (s->process) {
        s->process->killed = true;
        ::kill(s->process->pid, SIGKILL);
      }
    }
    cv.wait(lock, [&] { return live_threads == 0; });
  }
};

ScmDaemon::ScmDaemon(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ScmDaemon::~ScmDaemon() = default;

core::Status ScmDaemon::run() {
  auto& d = *impl_;
  QM_TRY(platform::create_dirs(d.options.dir, 0755));
  // The services' output lands here (their log lines, the node's address among them).
  d.log_fd = open_log(d.options.dir / "scmd.log");
  int output[2];
  if (d.log_fd && ::pipe2(output, O_CLOEXEC) == 0) {
    d.output_read.reset(output[0]);
    d.output_write.reset(output[1]);
    d.output_stop.reset(::eventfd(0, EFD_CLOEXEC));
    if (d.output_stop) {
      try {
        d.output_thread = std::thread([&d] { d.drain_output(); });
      } catch (const std::system_error&) {
      }
    }
    if (!d.output_thread.joinable()) d.output_write.reset();  // no drain: the output goes nowhere
  }
  QM_TRY(d.load());
  auto socket_path = d.options.dir / std::string(platform::scm::kSocketName);
  auto listener = platform::listen_local_socket(socket_path, SOCK_STREAM, 0666, 64);
  if (!listener) return listener.error();
  ::fcntl(listener->get(), F_SETFL, ::fcntl(listener->get(), F_GETFL) | O_NONBLOCK);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  core::UniqueFd sigfd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!sigfd) return core::errno_error(errno, "signalfd");

  d.log("serving " + socket_path.string() + " (pid " + std::to_string(::getpid()) + ")");
  {
    std::lock_guard lock(d.mu);
    for (auto& [name, s] : d.services) {
      if (s->record.config.start_type != platform::scm::kAutoStart) continue;
      d.start_thread([&d, s] {
        std::unique_lock lock(d.mu);
        std::uint32_t code = d.start_service(lock, s, {});
        if (code != 0) d.log(s->record.name + ": automatic start failed with " + std::to_string(code));
      });
    }
  }

  // Requests are read here, without a thread of their own: any user may connect, and an idle
  // connection must cost neither a thread nor unbounded memory. A request over kMaxRequest bytes
  // or not complete within kRequestTime is dropped; past kMaxReading connections the oldest goes.
  // A complete request is answered on a thread (a start may wait for its service), at most
  // kMaxAnswering at once; the rest wait here, unread.
  struct Reading {
    core::UniqueFd fd;
    unsigned uid = 0;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Reading> reading;
  std::atomic<int> answering = 0;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(reading, [&](const Reading& r) { return r.deadline <= now; });
    int timeout = -1;
    for (const auto& r : reading) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    const bool room = answering.load() < kMaxAnswering;
    fds.assign({{listener->get(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}});
    for (const auto& r : reading) fds.push_back({r.fd.get(), static_cast<short>(room ? POLLIN : 0), 0});
    // Answers in progress: look again soon for room.
    if (!room && (timeout < 0 || timeout > 20)) timeout = 20;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      Reading& r = reading[i - 2];
      char buf[16384];
      const ssize_t n = ::recv(r.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0 && static_cast<std::size_t>(n) <= kMaxRequest - r.text.size()) {
        r.text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      Reading done = std::move(r);
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i - 2));
      if (n != 0) continue;  // a failed read, or too long: dropped
      ++answering;
      auto c = std::make_shared<Reading>(std::move(done));
      if (!d.start_thread([&d, &answering, c] {
            d.answer(c->fd.get(), c->uid, c->text);
            --answering;
          })) {
        --answering;  // no thread: the client sees its connection closed
      }
    }
    if (fds[0].revents != 0) {
      for (;;) {
        core::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) break;
        auto uid = platform::peer_uid(conn.get());
        if (!uid) continue;
        if (reading.size() >= kMaxReading) reading.erase(reading.begin());
        reading.push_back(Reading{std::move(conn), *uid, {}, std::chrono::steady_clock::now() + kRequestTime});
      }
    }
  }
  listener->reset();
  ::unlink(socket_path.c_str());
  d.log("stopping");
  d.shutdown();
  return {};
}

}  // namespace winmodel
