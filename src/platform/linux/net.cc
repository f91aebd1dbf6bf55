#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

std::string local_ip_address() {
  // Any routable address works; this documentation address (TEST-NET-1) only selects the route.
  constexpr const char* kProbeAddress = "192.0.2.1";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, kProbeAddress, &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN];
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
    result = text;
  ::close(fd);
  return result;
}

std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ...": the
  // local address is the IPv4 address in the kernel's byte order and the port, both in hex.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  char loopback[16], any[16];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field && f.size() < 8;) f.push_back(field);
    if (f.size() < 8 || (f[1] != loopback && f[1] != any)) continue;
    const uid_t uid = static_cast<uid_t>(std::stoul(f[7]));
    PortOwner owner;
    owner.this_user = uid == ::geteuid();
    if (const passwd* entry = ::getpwuid(uid)) owner.user_name = entry->pw_name;
    return owner;
  }
  return std::nullopt;
}

}  // namespace platform
