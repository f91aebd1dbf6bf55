// Floods for admission tests: many connections to a host's port, each opening with the same
// bytes (and, if asked, trickling more one at a time or at a steady rate), reopened as soon as the
// host cuts it. One thread drives them all; every connection comes from its own loopback address,
// so that a flood of any size never runs out of the machine's ephemeral ports, or all from one (the
// owner's own, if asked).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/unique_fd.h"
#include "platform/socket.h"
#include "platform/socket_poller.h"

namespace host_test {

struct FloodShape {
  std::string name;
  int connections = 0;
  std::vector<std::uint8_t> opening;  // sent at once after connecting
  // Then sent one byte every `trickle` (0: nothing more), until the host cuts the connection.
  std::vector<std::uint8_t> trickled;
  std::chrono::milliseconds trickle{0};
  // Or, when not 0, the trickled bytes at this many a second, sent every 50 ms.
  std::uint32_t bytes_per_second = 0;
  // Every connection from `source` rather than an address of its own.
  bool one_source = false;
  std::uint32_t source = 0x7f010001;  // 127.1.0.1; the tests' owners connect from 127.0.0.1
};

class Flood {
 public:
  Flood(std::uint16_t port, FloodShape shape) : port_(port), shape_(std::move(shape)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // Connections the host cut (or refused) and the flood opened again.
  std::uint64_t reopened() const { return reopened_.load(); }
  // All connections were open at least once.
  bool all_open() const { return all_open_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    core::UniqueFd fd;
    std::size_t trickled = 0;
    Clock::time_point next_byte;
    Clock::time_point opened;
  };
  static constexpr std::chrono::milliseconds kRateStep{50};

  // A blocking connect from 127.1.x.y, then non-blocking.
  core::UniqueFd connect(int index) {
    namespace sock = platform::sock;
    core::UniqueFd fd(sock::open(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!fd) return fd;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(shape_.one_source ? shape_.source
                                                     : (127u << 24) | (1u << 16) | (static_cast<unsigned>(index / 250) << 8) |
                                                           static_cast<unsigned>(index % 250 + 1));
#ifdef IP_BIND_ADDRESS_NO_PORT
    // The port is chosen at connect, for this address and the host's: thousands from one address.
    if (shape_.one_source) (void)sock::set_option(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
#endif
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port_);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
      return core::UniqueFd();
    if (!shape_.opening.empty() &&
        sock::send(fd.get(), shape_.opening.data(), shape_.opening.size()) != static_cast<long>(shape_.opening.size()))
      return core::UniqueFd();
    if (!sock::set_blocking(fd.get(), false).ok()) return core::UniqueFd();
    return fd;
  }

  void run() {
    namespace sock = platform::sock;
    auto poller = platform::SocketPoller::create().value();
    std::vector<Connection> connections(static_cast<std::size_t>(shape_.connections));
    std::vector<platform::SocketPoller::Event> ready;
    std::uint8_t scratch[4096];
    auto open = [&](std::size_t i) {
      Connection& c = connections[i];
      const Clock::time_point now = Clock::now();
      c = Connection{connect(static_cast<int>(i)), 0, now + (shape_.bytes_per_second ? kRateStep : shape_.trickle), now};
      if (c.fd && !poller->watch(c.fd.get(), i).ok()) c.fd.reset();
    };
    auto close = [&](std::size_t i) {
      poller->forget(connections[i].fd.get());
      connections[i].fd.reset();
      ++reopened_;
    };
    for (std::size_t i = 0; i < connections.size() && !stop_; ++i) open(i);
    all_open_ = true;
    while (!stop_) {
      (void)poller->wait(std::chrono::milliseconds(5), ready);
      for (const auto& event : ready) {
        const long n = sock::recv(connections[event.token].fd.get(), scratch, sizeof scratch);
        if (n == 0 || (n < 0 && !sock::would_block() && !sock::interrupted())) close(event.token);
      }
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < connections.size() && !stop_; ++i) {
        Connection& c = connections[i];
        if (!c.fd) {
          open(i);
          continue;
        }
        if (c.trickled >= shape_.trickled.size() || now < c.next_byte) continue;
        if (shape_.bytes_per_second) {
          // What the rate owes since the connection opened, in steps of 50 ms.
          const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.opened).count();
          const std::size_t owed = std::min(shape_.trickled.size(), static_cast<std::size_t>(age) * shape_.bytes_per_second / 1000);
          if (owed > c.trickled) {
            const long n = sock::send(c.fd.get(), &shape_.trickled[c.trickled], owed - c.trickled);
            if (n > 0) c.trickled += static_cast<std::size_t>(n);
          }
          c.next_byte = now + kRateStep;
          continue;
        }
        if (shape_.trickle.count() == 0) continue;
        if (sock::send(c.fd.get(), &shape_.trickled[c.trickled], 1) == 1) ++c.trickled;
        c.next_byte = now + shape_.trickle;
      }
    }
    for (auto& c : connections)
      if (c.fd) poller->forget(c.fd.get());
  }

  const std::uint16_t port_;
  const FloodShape shape_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> all_open_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

#ifndef _WIN32
// A flood in a child process of its own until the object goes, so that the host's process keeps
// its own descriptor limit whatever the flood holds. The child raises its soft limit to the hard one.
class ChildFlood {
 public:
  ChildFlood(std::uint16_t port, FloodShape shape) {
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
      }
      Flood flood(port, std::move(shape));
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  ~ChildFlood() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildFlood(const ChildFlood&) = delete;
  ChildFlood& operator=(const ChildFlood&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};
#endif

}  // namespace host_test
