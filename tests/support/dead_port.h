// Test helper: a loopback TCP port that refuses every connection for the rest of the test process.
// A socket stays bound to it without listening, so no other process (a test running beside this
// one) can be given the same port for a listener of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/socket.h"

namespace test_support {

inline std::uint16_t dead_port() {
  static std::mutex mu;
  static std::vector<int> held;  // kept open until the process ends
  const int fd = platform::sock::open(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0) return 0;
  // Windows would let another program bind the same port (SO_REUSEADDR there) without this.
  platform::sock::prepare_listener(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  return ntohs(addr.sin_port);
}

}  // namespace test_support
