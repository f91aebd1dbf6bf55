#include "platform/socket.h"

#include <mstcpip.h>

#include <algorithm>
#include <limits>

#include "platform/win/win_util.h"

namespace platform::sock {
namespace {

// Winsock is started once, before the first socket, and stays for the process's life.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

core::Error last_error(std::string_view context) { return win::error_of(::WSAGetLastError(), context); }
bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK || ::WSAGetLastError() == WSAETIMEDOUT; }
bool connect_in_progress() { return ::WSAGetLastError() == WSAEWOULDBLOCK || ::WSAGetLastError() == WSAEINPROGRESS; }

std::string resolver_error(int code) { return ::gai_strerrorA(code); }

int open(int family, int type, int protocol) {
  start_winsock();
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

core::Status set_blocking(int fd, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &non_blocking) != 0) return last_error("ioctlsocket");
  return {};
}

core::Status wait_ready(int fd, bool write, std::chrono::milliseconds wait) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), static_cast<SHORT>(write ? POLLOUT : POLLIN), 0};
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(wait.count()));
  if (rc > 0) return {};
  if (rc == 0) return core::timed_out("timed out");
  return last_error("WSAPoll");
}

core::Status set_timeout(int fd, bool receive, std::optional<std::chrono::milliseconds> timeout) {
  const DWORD ms = timeout ? static_cast<DWORD>(std::clamp<std::int64_t>(timeout->count(), 1, MAXDWORD)) : 0;
  if (::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO,
                   reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return last_error("setsockopt");
  return {};
}

core::Status set_option(int fd, int level, int option, int value) {
  if (::setsockopt(static_cast<SOCKET>(fd), level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return last_error("setsockopt");
  return {};
}

core::Status set_keep_alive(int fd, std::chrono::milliseconds peer_timeout) {
  // The probes' timing through SIO_KEEPALIVE_VALS (every Windows version has it); the count of
  // unanswered probes is the system's own (10).
  tcp_keepalive values{1, 30'000, 10'000};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(fd), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    return last_error("SIO_KEEPALIVE_VALS");
  // Unacknowledged data: TCP_MAXRT, in whole seconds.
  constexpr int kMaxRetransmitTime = 5;  // TCP_MAXRT
  const auto seconds = std::clamp<std::int64_t>((peer_timeout.count() + 999) / 1000, 1, std::numeric_limits<int>::max());
  (void)set_option(fd, IPPROTO_TCP, kMaxRetransmitTime, static_cast<int>(seconds));  // older systems lack it
  return {};
}

core::Status connect_result(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return last_error("connect");
  if (err != 0) return win::error_of(static_cast<DWORD>(err), "connect");
  return {};
}

long send(int fd, const void* data, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), chunk, 0);
}

// Winsock has no send flag that forbids waiting, and switching the socket to non-blocking would
// also change the reads another thread makes on it: a send goes only once the socket signals room,
// and no larger than a piece its buffer takes whole. Should it wait all the same, its time-out
// leaves the socket in no known state (what went is unknown).
long send_now(int fd, const void* data, std::size_t size) {
  constexpr std::size_t kPiece = 64 * 1024;
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLOUT, 0};
  const int rc = ::WSAPoll(&p, 1, 0);
  if (rc < 0) return -1;
  if (rc == 0) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  return send(fd, data, std::min(size, kPiece));
}

bool send_timed_out() { return ::WSAGetLastError() == WSAETIMEDOUT; }

// Winsock tells what is in flight but not what waits unsent: progress is what the sends take.
std::optional<std::uint64_t> unacknowledged(int) { return std::nullopt; }

long recv(int fd, void* data, std::size_t size, bool peek) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int n = ::recv(static_cast<SOCKET>(fd), static_cast<char*>(data), chunk, peek ? MSG_PEEK : 0);
  if (n < 0 && (::WSAGetLastError() == WSA_OPERATION_ABORTED || ::WSAGetLastError() == WSAESHUTDOWN)) return 0;
  return n;
}

long recv_ready(int fd, void* data, std::size_t size) {
  u_long waiting = 0;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &waiting) != 0) return -1;
  if (waiting == 0) return 0;
  return recv(fd, data, std::min<std::size_t>(size, waiting));
}

bool bytes_waiting(int fd) {
  u_long waiting = 0;
  return ::ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &waiting) == 0 && waiting > 0;
}

std::uint64_t descriptor_limit() { return 16384; }

std::uint64_t raise_descriptor_limit() { return descriptor_limit(); }

int accept(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

void prepare_listener(int fd) { keep_port_to_itself(fd); }

void keep_port_to_itself(int fd) { (void)set_option(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

// Winsock's shutdown does not wake a recv blocked in another thread: that read is cancelled, and
// recv reports the end of the connection for it.
void shutdown(int fd) {
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(fd)), nullptr);
}

void shutdown_sending(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }

}  // namespace platform::sock
