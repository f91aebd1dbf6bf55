// A stand-in relay endpoint: each connection opens with the join line "QMR1 <ticket> <h|v>\n"; the
// host's and the viewer's connection of one ticket are paired and their bytes piped both ways until
// either side closes. A connection without a partner waits at most kPairWait.
//
// One thread reads every join line and watches every connection that waits for its partner (bytes a
// waiting side sends are kept for the partner, up to kEarlyBytes; a side that hangs up while it
// waits is closed at once), so that floods of joins that never pair cost a descriptor each and no
// thread. Each pair is piped on threads of its own, joined as the pair ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.h"

namespace platform {
class SocketPoller;
}

namespace fakes {

class StandInRelay {
 public:
  static constexpr std::chrono::seconds kPairWait{30};
  static constexpr std::chrono::seconds kJoinLineWait{10};
  static constexpr std::size_t kEarlyBytes = 64 * 1024;

  // Binds 127.0.0.1:port (0: an ephemeral port). Aborts the test process when binding fails.
  explicit StandInRelay(std::uint16_t port = 0);
  ~StandInRelay();
  StandInRelay(const StandInRelay&) = delete;
  StandInRelay& operator=(const StandInRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT", as relay offers carry it
  int pairs() const;            // connections paired so far
  int accepted() const;         // connections accepted so far
  // Connections that have sent no join line yet or wait for their partner.
  std::size_t unpaired() const;
  void stop();

 private:
  // A connection on the relay's thread: reading its join line, or waiting for its partner.
  struct Joining {
    core::UniqueFd fd;
    std::string line;   // the join line so far
    std::string early;  // what came after the join line, for the partner
    std::string ticket;
    char role = 0;      // 'h' or 'v' once the line is in
    bool watched = true;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Pair {
    std::thread thread;
    std::shared_ptr<bool> ended;  // guarded by mu_; set before the thread closes a and b
    int a = -1, b = -1;           // shut down by stop() while not ended
  };

  void run();
  void accept_some();
  void read(std::uint64_t token);
  void close(std::uint64_t token);
  void set_deadline(std::uint64_t token, Joining& joining, std::chrono::steady_clock::time_point deadline);
  void pair(std::uint64_t waiting, std::uint64_t newcomer);
  void expire(std::chrono::steady_clock::time_point now);

  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::SocketPoller> poller_;
  std::thread thread_;
  bool stopping_ = false;  // guarded by mu_
  mutable std::mutex mu_;
  int pairs_ = 0;                   // guarded by mu_
  int accepted_ = 0;                // guarded by mu_
  std::size_t unpaired_ = 0;        // guarded by mu_
  std::vector<Pair> piping_;        // guarded by mu_

  // The relay thread's own.
  std::unordered_map<std::uint64_t, Joining> joining_;
  std::map<std::string, std::uint64_t> waiting_;  // by ticket
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines_;
  std::uint64_t next_token_ = 1;
};

// Copies bytes both ways between two sockets until both directions have ended; each direction
// ends on its own (end of stream, reset or a failed write), and its end is passed on as a half-close.
void pipe_both_ways(int a, int b);

}  // namespace fakes
