// A TCP listener on a loopback address (127.0.0.1 unless another is named) that hands each accepted
// connection to a handler on a thread of its own; a thread whose handler returned is joined at the
// next accept, and a connection the system gives no thread for is closed unanswered. stop() (or the
// destructor) closes the listener, shuts every open connection down so that blocked reads return,
// and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace fakes {

// A TCP socket listening on address:port (0: an ephemeral port) with room for `backlog` waiting
// connections, and the port it got. Aborts the test process, naming `who`, when it cannot be had.
std::pair<core::UniqueFd, std::uint16_t> listen_on(const char* address, std::uint16_t port, int backlog, const char* who);

class LoopbackListener {
 public:
  // Runs on the connection's thread; the connection closes when the handler returns.
  using Handler = std::function<void(core::UniqueFd& connection)>;

  // Binds address:port (0: an ephemeral port). Aborts the test process when binding fails.
  LoopbackListener(std::uint16_t port, Handler handler, const char* address = "127.0.0.1");
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }
  void stop();

 private:
  void accept_loop();

  Handler handler_;
  core::UniqueFd listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  struct Serving {
    std::thread thread;
    bool ended = false;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<Serving>> serving_;  // guarded by mu_
  std::set<int> open_;                             // guarded by mu_
};

}  // namespace fakes
