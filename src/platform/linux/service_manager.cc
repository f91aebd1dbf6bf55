#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/thread_start.h"
#include "core/unique_fd.h"
#include "platform/known_folders.h"
#include "platform/local_socket.h"
#include "platform/service_manager_protocol.h"

namespace platform::scm {
namespace {

// One request to the daemon; 1722 when it cannot be reached or answers nonsense.
WinResult<ScmReply> call(const std::filesystem::path& dir, const ScmRequest& request) {
  auto fd = connect_local_socket(dir / kSocketName, SOCK_STREAM);
  if (!fd) return WinResult<ScmReply>::failure(winerr::kRpcServerUnavailable);
  if (!send_all(fd->get(), core::json::to_json(request)))
    return WinResult<ScmReply>::failure(winerr::kRpcServerUnavailable);
  ::shutdown(fd->get(), SHUT_WR);
  auto text = read_to_end(fd->get());
  if (!text) return WinResult<ScmReply>::failure(winerr::kRpcServerUnavailable);
  auto reply = core::json::parse<ScmReply>(*text);
  if (!reply) return WinResult<ScmReply>::failure(winerr::kRpcServerUnavailable);
  if (reply->code != 0) return WinResult<ScmReply>::failure(reply->code);
  return std::move(reply).value();
}

ScmRequest request(std::string_view op, std::string_view name, std::uint32_t access) {
  ScmRequest r;
  r.op = std::string(op);
  r.name = std::string(name);
  r.access = access;
  return r;
}

WinStatus status_of(const WinResult<ScmReply>& r) {
  return r ? WinStatus() : WinStatus::failure(r.code());
}

template <typename T, typename F>
WinResult<T> pick(WinResult<ScmReply> r, F&& get) {
  if (!r) return WinResult<T>::failure(r.code());
  return get(*r);
}

}  // namespace

std::filesystem::path manager_dir() {
  if (auto dir = env_text("QUILLMERE_SCM_DIR"); dir && !dir->empty()) return *dir;
  return "/var/lib/quillmere/scm";
}

WinResult<ManagerHandle> ManagerHandle::open(std::uint32_t access) {
  auto dir = manager_dir();
  auto r = call(dir, request("open_manager", "", access));
  if (!r) return WinResult<ManagerHandle>::failure(r.code());
  return ManagerHandle(dir, access);
}

WinResult<ServiceHandle> ManagerHandle::create_service(std::string_view name, const ServiceConfig& config,
                                                       std::uint32_t access) const {
  auto req = request("create", name, access_);
  req.config = config;
  req.service_access = access;
  auto r = call(dir_, req);
  if (!r) return WinResult<ServiceHandle>::failure(r.code());
  return ServiceHandle(dir_, std::string(name), access);
}

WinResult<ServiceHandle> ManagerHandle::open_service(std::string_view name, std::uint32_t access) const {
  auto r = call(dir_, request("open", name, access));
  if (!r) return WinResult<ServiceHandle>::failure(r.code());
  return ServiceHandle(dir_, std::string(name), access);
}

WinStatus ServiceHandle::start(const std::vector<std::string>& args) const {
  auto req = request("start", name_, access_);
  req.args = args;
  return status_of(call(dir_, req));
}

WinResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
  auto req = request("control", name_, access_);
  req.control = control;
  return pick<ServiceStatus>(call(dir_, req), [](const ScmReply& r) { return r.status; });
}

WinResult<ServiceStatus> ServiceHandle::query_status() const {
  return pick<ServiceStatus>(call(dir_, request("query_status", name_, access_)),
                             [](const ScmReply& r) { return r.status; });
}

WinResult<ServiceConfig> ServiceHandle::query_config() const {
  return pick<ServiceConfig>(call(dir_, request("query_config", name_, access_)),
                             [](const ScmReply& r) { return r.config; });
}

WinStatus ServiceHandle::change_config(const ServiceConfig& config) const {
  auto req = request("change_config", name_, access_);
  req.config = config;
  return status_of(call(dir_, req));
}

WinResult<std::string> ServiceHandle::query_description() const {
  return pick<std::string>(call(dir_, request("query_description", name_, access_)),
                           [](const ScmReply& r) { return r.text; });
}

WinStatus ServiceHandle::set_description(std::string_view text) const {
  auto req = request("set_description", name_, access_);
  req.text = std::string(text);
  return status_of(call(dir_, req));
}

WinResult<FailureActions> ServiceHandle::query_failure_actions() const {
  return pick<FailureActions>(call(dir_, request("query_failure_actions", name_, access_)),
                              [](const ScmReply& r) { return r.failure_actions; });
}

WinStatus ServiceHandle::set_failure_actions(const FailureActions& actions) const {
  auto req = request("set_failure_actions", name_, access_);
  req.failure_actions = actions;
  return status_of(call(dir_, req));
}

WinResult<bool> ServiceHandle::query_failure_actions_flag() const {
  return pick<bool>(call(dir_, request("query_flag", name_, access_)), [](const ScmReply& r) { return r.flag; });
}

WinStatus ServiceHandle::set_failure_actions_flag(bool on) const {
  auto req = request("set_flag", name_, access_);
  req.flag = on;
  return status_of(call(dir_, req));
}

WinStatus ServiceHandle::delete_service() const { return status_of(call(dir_, request("delete", name_, access_))); }

// ---- the service process --------------------------------------------------------------------

namespace {

// The process's one dispatcher.
struct Dispatcher {
  std::mutex mu;
  int channel = -1;         // guarded by mu (written once, before any other thread uses it)
  int wake[2] = {-1, -1};   // written to when STOPPED was reported
  std::string name;         // guarded by mu
  bool service_started = false;  // guarded by mu
  ControlHandlerFn handler;      // guarded by mu
  bool stopped = false;          // guarded by mu
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: service threads may outlive main
  return *d;
}

// The inherited channel's descriptor, when the variable names a packet socket.
int inherited_channel() {
  const char* text = ::getenv(kChannelVariable);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1'000'000) return -1;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return -1;
  return static_cast<int>(fd);
}

bool send_message(int fd, const ChannelMessage& m) {
  std::string text = core::json::to_json(m);
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace

bool started_by_service_manager() {
  // Decided on the first call, which the dispatcher makes itself before it takes the channel.
  static const bool started = inherited_channel() >= 0;
  return started;
}

WinStatus start_service_ctrl_dispatcher(std::string_view name, ServiceMainFn service_main) {
  auto& d = dispatcher();
  int fd = -1;
  {
    std::lock_guard lock(d.mu);
    if (!started_by_service_manager() || d.channel >= 0) return WinStatus::failure(winerr::kFailedServiceControllerConnect);
    fd = inherited_channel();
    if (fd < 0 || ::pipe2(d.wake, O_CLOEXEC) != 0) return WinStatus::failure(winerr::kFailedServiceControllerConnect);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // no child of the service inherits it
    ::unsetenv(kChannelVariable);
    d.channel = fd;
    d.name = std::string(name);
  }
  ChannelMessage hello;
  hello.op = "connect";
  hello.name = std::string(name);
  if (!send_message(fd, hello)) return WinStatus::failure(winerr::kFailedServiceControllerConnect);

  std::string buf(kMaxChannelPacket, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {d.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return {};  // the service reported STOPPED
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the manager went away
    auto m = core::json::parse<ChannelMessage>(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!m) continue;
    if (m->op == "start") {
      {
        std::lock_guard lock(d.mu);
        d.service_started = true;
      }
      (void)core::start_detached([service_main, args = m->args] { service_main(args); });
    } else if (m->op == "control") {
      ControlHandlerFn handler;
      {
        std::lock_guard lock(d.mu);
        handler = d.handler;
      }
      ChannelMessage reply;
      reply.op = "control_reply";
      reply.code = handler ? handler(m->control) : winerr::kInvalidServiceControl;
      send_message(fd, reply);
    }
  }
  std::lock_guard lock(d.mu);
  return d.stopped ? WinStatus() : WinStatus::failure(winerr::kFailedServiceControllerConnect);
}

WinResult<StatusHandle> register_service_ctrl_handler(std::string_view name, ControlHandlerFn handler) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (d.channel < 0 || !d.service_started) return WinResult<StatusHandle>::failure(winerr::kFailedServiceControllerConnect);
  if (name != d.name) return WinResult<StatusHandle>::failure(winerr::kServiceDoesNotExist);
  d.handler = std::move(handler);
  return StatusHandle{1};
}

WinStatus set_service_status(StatusHandle handle, const ServiceStatus& status) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (!handle || d.channel < 0) return WinStatus::failure(winerr::kInvalidHandle);
  ChannelMessage m;
  m.op = "status";
  m.status = status;
  if (!send_message(d.channel, m)) return WinStatus::failure(winerr::kInvalidHandle);
  if (status.current_state == kStopped && !d.stopped) {
    d.stopped = true;
    char one = 1;
    (void)!::write(d.wake[1], &one, 1);
  }
  return {};
}

}  // namespace platform::scm
