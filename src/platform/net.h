// Small network facts of this computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// This computer's address on the network that leads to the internet, in dotted decimal, or the
// empty text when it cannot be found. A UDP socket is "connected" towards a fixed outside address
// so the routing table picks the interface; no datagram is sent.
std::string local_ip_address();

// Who holds a UDP port on 127.0.0.1 (bound to it or to every address).
struct PortOwner {
  bool this_user = false;  // the account this process runs as
  std::string user_name;   // empty when the account has no name to show
};
// Nothing when no socket holds the port or its owner cannot be told (Linux: /proc/net/udp;
// Windows: the owning process of the port in the system's UDP table).
std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port);

}  // namespace platform
