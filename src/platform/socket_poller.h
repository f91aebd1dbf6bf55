// Waits on many sockets at once: one thread watches thousands of connections that have not proved
// anything yet, at the cost of a descriptor each, instead of a thread each. Epoll on Linux, WSAPoll
// on Windows. Level-triggered: a socket with bytes left unread is reported again by the next wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace platform {

class SocketPoller {
 public:
  struct Event {
    std::uint64_t token;  // as given to watch(); below 2^64 - 1
  };

  // IoError when the system gives no poller.
  static core::Result<std::unique_ptr<SocketPoller>> create();
  virtual ~SocketPoller() = default;

  // Reports `fd` (a socket, a listener included) when it can be read, has been closed by its peer
  // or has failed. The caller keeps the socket open until it calls forget(). Called on the
  // waiting thread only.
  virtual core::Status watch(int fd, std::uint64_t token) = 0;
  virtual void forget(int fd) = 0;
  // Ends the current or the next wait early; callable from any thread.
  virtual void wake() = 0;
  // Waits at most `timeout` (a negative one: without a limit) for watched sockets to become ready,
  // or for a wake; `ready` is replaced by what became ready (empty after a time-out or a wake).
  virtual core::Status wait(std::chrono::milliseconds timeout, std::vector<Event>& ready) = 0;
};

}  // namespace platform
