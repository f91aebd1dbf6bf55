#include "engine/tcp_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace engine {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

core::Result<AddrInfoPtr> numeric_address(const std::string& address, std::uint16_t port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return core::invalid_data("not an IP address: " + address);
  return AddrInfoPtr(found);
}

core::Result<core::UniqueFd> open_socket(const addrinfo& a) {
  core::UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol));
  if (!fd) return core::errno_error(errno, "socket");
  return fd;
}

}  // namespace

core::Result<std::size_t> TcpStream::read(std::span<std::uint8_t> dest) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), dest.data(), dest.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::errno_error(errno, "recv");
  }
}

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

core::Result<std::unique_ptr<TcpStream>> tcp_connect(const std::string& address, std::uint16_t port) {
  auto info = numeric_address(address, port, false);
  QM_TRY(info);
  auto fd = open_socket(**info);
  QM_TRY(fd);
  int rc;
  do {
    rc = ::connect(fd->get(), (*info)->ai_addr, (*info)->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::errno_error(errno, "connect");
  return std::make_unique<TcpStream>(std::move(fd).value());
}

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

}  // namespace engine
