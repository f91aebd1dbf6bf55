#include "platform/socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/linux/descriptor_limit.h"

namespace platform::sock {

core::Error last_error(std::string_view context) { return core::errno_error(errno, context); }
bool interrupted() { return errno == EINTR; }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
bool connect_in_progress() { return errno == EINPROGRESS || errno == EINTR; }

std::string resolver_error(int code) { return ::gai_strerror(code); }

int open(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

core::Status set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
    return core::errno_error(errno, "fcntl");
  return {};
}

core::Status wait_ready(int fd, bool write, std::chrono::milliseconds wait) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc > 0) return {};
    if (rc == 0) return core::timed_out("timed out");
    if (errno != EINTR) return core::errno_error(errno, "poll");
  }
}

core::Status set_timeout(int fd, bool receive, std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    const auto ms = std::max<std::int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return core::errno_error(errno, "setsockopt");
  return {};
}

core::Status set_option(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return core::errno_error(errno, "setsockopt");
  return {};
}

core::Status set_keep_alive(int fd, std::chrono::milliseconds peer_timeout) {
  QM_TRY(set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  QM_TRY(set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30));
  QM_TRY(set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10));
  QM_TRY(set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 3));
  const auto ms = std::clamp<std::int64_t>(peer_timeout.count(), 1, std::numeric_limits<int>::max());
  return set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms));
}

core::Status connect_result(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return core::errno_error(err, "connect");
  return {};
}

long send(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

long send_now(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool send_timed_out() { return false; }  // MSG_DONTWAIT never waits

std::optional<std::uint64_t> unacknowledged(int fd) {
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
  return static_cast<std::uint64_t>(held);
}

long recv(int fd, void* data, std::size_t size, bool peek) { return ::recv(fd, data, size, peek ? MSG_PEEK : 0); }

long recv_ready(int fd, void* data, std::size_t size) { return ::recv(fd, data, size, MSG_DONTWAIT); }

bool bytes_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

int accept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

void prepare_listener(int fd) { (void)set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

void keep_port_to_itself(int) {}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur;
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    keep_started_descriptor_limit(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return descriptor_limit();
}

void shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void shutdown_sending(int fd) { ::shutdown(fd, SHUT_WR); }

}  // namespace platform::sock
