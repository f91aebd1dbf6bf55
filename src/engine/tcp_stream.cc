#include "engine/tcp_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace engine {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

core::Result<AddrInfoPtr> look_up(const std::string& address, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (flags & AI_NUMERICHOST) return core::invalid_data("not an IP address: " + address);
    return core::not_found("no address for " + address + ": " + gai_strerror(rc));
  }
  return AddrInfoPtr(found);
}

core::Result<AddrInfoPtr> numeric_address(const std::string& address, std::uint16_t port, bool passive) {
  return look_up(address, port, AI_NUMERICHOST | (passive ? AI_PASSIVE : 0));
}

core::Result<core::UniqueFd> open_socket(const addrinfo& a) {
  core::UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd) return core::errno_error(errno, "socket");
  return fd;
}

core::Status set_timeout_option(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  if (timeout) {
    const auto ms = std::max<std::int64_t>(timeout->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return core::errno_error(errno, "setsockopt");
  return {};
}

core::Status set_int_option(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return core::errno_error(errno, "setsockopt");
  return {};
}

// Waits until fd is ready for `events`; TimedOut when it is not within `wait`.
core::Status wait_ready(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc > 0) return {};
    if (rc == 0) return core::timed_out("timed out");
    if (errno != EINTR) return core::errno_error(errno, "poll");
  }
}

core::Result<std::unique_ptr<TcpStream>> connect_to(const addrinfo& a,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  auto fd = open_socket(a);
  QM_TRY(fd);
  if (!timeout) {
    int rc;
    do {
      rc = ::connect(fd->get(), a.ai_addr, a.ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return core::errno_error(errno, "connect");
    return std::make_unique<TcpStream>(std::move(fd).value());
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return core::errno_error(errno, "fcntl");
  if (::connect(fd->get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return core::errno_error(errno, "connect");
    auto ready = wait_ready(fd->get(), POLLOUT, *timeout);
    if (!ready.ok()) return ready.error().with_context("connect");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return core::errno_error(err, "connect");
  }
  if (::fcntl(fd->get(), F_SETFL, flags) != 0) return core::errno_error(errno, "fcntl");
  return std::make_unique<TcpStream>(std::move(fd).value());
}

}  // namespace

core::Result<std::size_t> TcpStream::read(std::span<std::uint8_t> dest) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), dest.data(), dest.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return core::timed_out("recv: timed out");
    if (errno != EINTR) return core::errno_error(errno, "recv");
  }
}

core::Status TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout_option(fd_.get(), SO_RCVTIMEO, timeout);
}

core::Status TcpStream::set_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout_option(fd_.get(), SO_SNDTIMEO, timeout);
}

core::Status TcpStream::set_no_delay() { return set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, 1); }

core::Status TcpStream::set_keep_alive(std::chrono::milliseconds peer_timeout) {
  QM_TRY(set_int_option(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, 1));
  // First probe after 30 s of silence, then every 10 s, given up after 3 unanswered ones.
  QM_TRY(set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE, 30));
  QM_TRY(set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL, 10));
  QM_TRY(set_int_option(fd_.get(), IPPROTO_TCP, TCP_KEEPCNT, 3));
  const auto ms = std::clamp<std::int64_t>(peer_timeout.count(), 1, std::numeric_limits<int>::max());
  return set_int_option(fd_.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms));
}

core::Result<std::unique_ptr<Stream>> TcpStream::second_handle() {
  core::UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return core::errno_error(errno, "dup");
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(dup)));
}

void TcpStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

core::Status TcpStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_error(errno, "send");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::unique_ptr<TcpStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  auto info = numeric_address(address, port, false);
  QM_TRY(info);
  return connect_to(**info, timeout);
}

core::Result<std::unique_ptr<TcpStream>> tcp_connect_name(const std::string& name, std::uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  auto info = look_up(name, port, 0);
  QM_TRY(info);
  return connect_to(**info, timeout);
}

core::Result<std::vector<std::string>> resolve_addresses(const std::string& name, std::uint16_t port) {
  auto info = look_up(name, port, 0);
  QM_TRY(info);
  std::vector<std::string> addresses;
  for (const addrinfo* a = info->get(); a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  if (addresses.empty()) return core::not_found("no address for " + name);
  return addresses;
}

std::unique_ptr<TcpStream> stream_from_fd(core::UniqueFd fd) { return std::make_unique<TcpStream>(std::move(fd)); }

core::Result<TcpListener> TcpListener::bind(const std::string& address, std::uint16_t port) {
  auto info = numeric_address(address, port, true);
  QM_TRY(info);
  auto fd = open_socket(**info);
  QM_TRY(fd);
  const int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd->get(), (*info)->ai_addr, (*info)->ai_addrlen) != 0)
    return core::errno_error(errno, "bind");
  if (::listen(fd->get(), SOMAXCONN) != 0) return core::errno_error(errno, "listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return core::errno_error(errno, "getsockname");
  const std::uint16_t bound_port =
      bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return TcpListener(std::move(fd).value(), bound_port);
}

core::Result<std::unique_ptr<TcpStream>> TcpListener::accept() {
  for (;;) {
    core::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return std::make_unique<TcpStream>(std::move(fd));
    if (errno != EINTR) return core::errno_error(errno, "accept");
  }
}

core::Result<std::unique_ptr<TcpStream>> TcpListener::accept_within(std::chrono::milliseconds wait) {
  QM_TRY(wait_ready(fd_.get(), POLLIN, wait));
  return accept();
}

}  // namespace engine
