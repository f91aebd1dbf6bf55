#include "engine/tcp_stream.h"

#include <algorithm>

#include "platform/socket.h"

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
    return core::not_found("no address for " + address + ": " + platform::sock::resolver_error(rc));
  }
  return AddrInfoPtr(found);
}

core::Result<AddrInfoPtr> numeric_address(const std::string& address, std::uint16_t port, bool passive) {
  return look_up(address, port, AI_NUMERICHOST | (passive ? AI_PASSIVE : 0));
}

namespace sock = platform::sock;

// How often a write under a send time-out looks whether its peer took bytes while the socket
// was full: a tenth of the time-out, at most a second (a stalled write fails at most that long
// after its time-out).
std::chrono::milliseconds progress_tick(std::chrono::milliseconds limit) {
  return std::clamp(limit / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

core::Result<core::UniqueFd> open_socket(const addrinfo& a) {
  core::UniqueFd fd(sock::open(a.ai_family, a.ai_socktype, a.ai_protocol));
  if (!fd) return sock::last_error("socket");
  return fd;
}

core::Result<std::unique_ptr<TcpStream>> connect_to(const addrinfo& a,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  auto fd = open_socket(a);
  QM_TRY(fd);
  if (!timeout) {
    int rc;
    do {
      rc = ::connect(fd->get(), a.ai_addr, static_cast<int>(a.ai_addrlen));
    } while (rc != 0 && sock::interrupted());
    if (rc != 0) return sock::last_error("connect");
    return std::make_unique<TcpStream>(std::move(fd).value());
  }
  QM_TRY(sock::set_blocking(fd->get(), false));
  if (::connect(fd->get(), a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
    if (!sock::connect_in_progress()) return sock::last_error("connect");
    auto ready = sock::wait_ready(fd->get(), true, *timeout);
    if (!ready.ok()) return ready.error().with_context("connect");
    QM_TRY(sock::connect_result(fd->get()));
  }
  QM_TRY(sock::set_blocking(fd->get(), true));
  return std::make_unique<TcpStream>(std::move(fd).value());
}

}  // namespace

core::Result<std::size_t> TcpStream::read(std::span<std::uint8_t> dest) {
  for (;;) {
    const long n = sock::recv(fd_->get(), dest.data(), dest.size());
    if (n > 0) moved();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (sock::would_block()) return core::timed_out("recv: timed out");
    if (!sock::interrupted()) return sock::last_error("recv");
  }
}

core::Status TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return sock::set_timeout(fd_->get(), true, timeout);
}

core::Status TcpStream::set_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // The socket's own time-out bounds any one blocking send (Windows takes a piece at a time).
  QM_TRY(sock::set_timeout(fd_->get(), false, timeout));
  send_->milliseconds.store(timeout ? std::max<std::int64_t>(timeout->count(), 1) : 0);
  return {};
}

core::Status TcpStream::set_no_delay() { return sock::set_option(fd_->get(), IPPROTO_TCP, TCP_NODELAY, 1); }

// First probe after 30 s of silence, then every 10 s, given up after 3 unanswered ones.
core::Status TcpStream::set_keep_alive(std::chrono::milliseconds peer_timeout) {
  return sock::set_keep_alive(fd_->get(), peer_timeout);
}

core::Result<std::unique_ptr<Stream>> TcpStream::second_handle() {
  return std::unique_ptr<Stream>(new TcpStream(fd_, send_));
}

void TcpStream::shutdown() { sock::shutdown(fd_->get()); }

core::Status TcpStream::write_all(std::span<const std::uint8_t> data) {
  if (const std::int64_t limit = send_->milliseconds.load(); limit != 0)
    return write_while_moving(data, std::chrono::milliseconds(limit));
  while (!data.empty()) {
    const long n = sock::send(fd_->get(), data.data(), data.size());
    if (n < 0) {
      if (sock::interrupted()) continue;
      return sock::last_error("send");
    }
    if (n > 0) moved();
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Progress, not pieces: the write goes on as long as bytes move. Bytes move when the socket takes
// some of the write, and while it is full, when the peer acknowledges some of what it holds. The
// socket signals room only once a third of its buffer is free again: behind a slow reader, with a
// buffer of megabytes, that is tens of seconds in which the peer steadily takes bytes.
core::Status TcpStream::write_while_moving(std::span<const std::uint8_t> data, std::chrono::milliseconds limit) {
  core::Clock& clock = *send_->clock.load();
  const std::chrono::milliseconds tick = progress_tick(limit);
  auto moved_at = clock.now();
  // What the socket held unacknowledged when last looked; none: not looked since the last send.
  constexpr std::uint64_t kNotLooked = ~std::uint64_t{0};
  std::uint64_t held = kNotLooked;
  while (!data.empty()) {
    const long n = sock::send_now(fd_->get(), data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      moved_at = clock.now();
      held = kNotLooked;
      moved();
      continue;
    }
    if (n < 0 && sock::send_timed_out()) return core::timed_out("send: timed out");
    if (n < 0 && !sock::would_block()) {
      if (sock::interrupted()) continue;
      return sock::last_error("send");
    }
    send_->waited.store(true);
    if (held == kNotLooked) held = sock::unacknowledged(fd_->get()).value_or(kNotLooked);
    const core::Status room = sock::wait_ready(fd_->get(), true, tick);
    if (!room.ok() && room.error().kind != core::ErrorKind::TimedOut) return room;
    const std::uint64_t left = sock::unacknowledged(fd_->get()).value_or(kNotLooked);
    const auto now = clock.now();
    if (left < held) {
      moved_at = now;
      moved();
    }
    held = left;
    if (room.ok()) continue;  // the next send takes bytes
    if (now - moved_at >= limit) return core::timed_out("send: the peer took no byte within the time-out");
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
    if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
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
  sock::prepare_listener(fd->get());
  if (::bind(fd->get(), (*info)->ai_addr, static_cast<int>((*info)->ai_addrlen)) != 0) return sock::last_error("bind");
  if (::listen(fd->get(), SOMAXCONN) != 0) return sock::last_error("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return sock::last_error("getsockname");
  const std::uint16_t bound_port =
      bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return TcpListener(std::move(fd).value(), bound_port);
}

core::Result<std::unique_ptr<TcpStream>> TcpListener::accept() {
  for (;;) {
    core::UniqueFd fd(sock::accept(fd_.get()));
    if (fd) return std::make_unique<TcpStream>(std::move(fd));
    if (!sock::interrupted()) return sock::last_error("accept");
  }
}

core::Result<std::unique_ptr<TcpStream>> TcpListener::accept_within(std::chrono::milliseconds wait) {
  QM_TRY(sock::wait_ready(fd_.get(), false, wait));
  return accept();
}

}  // namespace engine
