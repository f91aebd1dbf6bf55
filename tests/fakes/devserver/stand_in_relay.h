// A stand-in relay endpoint: each connection opens with the join line "QMR1 <ticket> <h|v>\n"; the
// host's and the viewer's connection of one ticket are paired and their bytes piped both ways until
// either side closes. A connection without a partner waits at most kPairWait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fakes/devserver/loopback_listener.h"

namespace fakes {

class StandInRelay {
 public:
  static constexpr std::chrono::seconds kPairWait{30};

  explicit StandInRelay(std::uint16_t port = 0);
  ~StandInRelay();

  std::uint16_t port() const { return listener_.port(); }
  std::string address() const;  // "127.0.0.1:PORT", as relay offers carry it
  int pairs() const;            // connections paired so far
  void stop();

 private:
  struct Waiting {
    int fd = -1;
    char role = 0;
    bool taken = false;
    bool finished = false;
  };
  void serve(core::UniqueFd& connection);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Waiting*> waiting_;  // by ticket; guarded by mu_
  int pairs_ = 0;                            // guarded by mu_
  LoopbackListener listener_;                // last: its threads use the members above
};

// Copies bytes both ways between two sockets until both directions have ended; each direction
// ends on its own (end of stream, reset or a failed write), and its end is passed on as a half-close.
void pipe_both_ways(int a, int b);

}  // namespace fakes
