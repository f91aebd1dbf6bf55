#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// The owners of the sockets in one of the kernel's UDP tables whose local address is one of
// `addresses` and whose port is `port`. A row is "  sl  local_address rem_address   st tx_queue
// rx_queue tr tm->when retrnsmt   uid ...": the address is printed as 32-bit words in the kernel's
// byte order, and the port, both in hex.
std::vector<uid_t> udp_table_owners(const char* table_path, std::uint16_t port,
                                    std::initializer_list<const char*> addresses) {
  std::vector<std::string> wanted;
  for (const char* address : addresses) {
    char text[48];
    std::snprintf(text, sizeof text, "%s:%04X", address, port);
    wanted.emplace_back(text);
  }
  std::vector<uid_t> owners;
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field && f.size() < 8;) f.push_back(field);
    if (f.size() < 8 || std::find(wanted.begin(), wanted.end(), f[1]) == wanted.end()) continue;
    owners.push_back(static_cast<uid_t>(std::stoul(f[7])));
  }
  return owners;
}

}  // namespace

std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port) {
  std::vector<uid_t> owners = udp_table_owners("/proc/net/udp", port, {"0100007F", "00000000"});
  if (owners.empty())
    owners = udp_table_owners("/proc/net/udp6", port,
                              {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
                               "0000000000000000FFFF000000000000"});
  if (owners.empty()) return std::nullopt;
  PortOwner owner;
  const auto other = std::find_if(owners.begin(), owners.end(), [](uid_t uid) { return uid != ::geteuid(); });
  owner.this_user = other == owners.end();
  if (!owner.this_user)
    if (const passwd* entry = ::getpwuid(*other)) owner.user_name = entry->pw_name;
  return owner;
}

}  // namespace platform
