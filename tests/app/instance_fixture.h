// Test fixture of the single-instance tests: a folder, a channel and a free pair of loopback ports of
// its own per test, so that tests beside each other and the program itself never meet.
#pragma once

#include <gtest/gtest.h>

#include "app/instance.h"
#include "core/clock.h"
#include "platform/net.h"
#include "platform/socket.h"
#include "platform/user_channel.h"
#include "support/temp_env.h"

namespace test_support {

// A UDP socket bound to the loopback address of `family` (AF_INET: 127.0.0.1; AF_INET6 with
// `dual_stack`: every address of both families) on `port`, or an empty one.
inline core::UniqueFd bind_udp(int family, std::uint16_t port, bool dual_stack = false) {
  core::UniqueFd fd(platform::sock::open(family, SOCK_DGRAM, 0));
  if (!fd) return fd;
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    (void)platform::sock::set_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? 0 : 1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) fd.reset();
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether the system names the owner of a UDP socket: Wine's UDP table gives no owning process.
inline bool system_names_udp_owners() {
  core::UniqueFd fd = bind_udp(AF_INET, 0);
  const auto owner = platform::loopback_udp_port_owner(bound_port(fd.get()));
  return owner && owner->this_user;
}

struct InstanceFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv user{"USERNAME", std::string("alice")};
  core::FakeClock clock;
  app::InstancePlaces places{dir.path(), free_port_pair(), &clock,
                              platform::user_channel_address("instance-" + dir.path().filename().string(), dir.path())
                                  .value_or(std::filesystem::path())};

  // A socket of some other program on the app's port.
  core::UniqueFd bind_app_port() const { return bind_udp(AF_INET, places.base_port); }

  static std::uint16_t free_port_pair() {
    for (;;) {
      const std::uint16_t port = bound_port(bind_udp(AF_INET, 0).get());
      if (port < 60000) return port;
    }
  }
};

}  // namespace test_support
