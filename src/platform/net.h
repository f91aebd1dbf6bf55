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

// Who holds a UDP port on 127.0.0.1: the sockets a datagram to 127.0.0.1:port reaches, and the
// sockets a datagram from 127.0.0.1:port can have come from. Those are bound to 127.0.0.1 or to
// every IPv4 address, or, in the IPv6 table, to every address (a dual-stack socket) or the mapped
// 127.0.0.1. IPv4 sockets decide when there are any: no dual-stack socket can share the port with
// them unless both asked to share it, and then the IPv4 socket is the one reached.
struct PortOwner {
  bool this_user = false;  // every socket that decides is of the account this process runs as
  std::string user_name;   // another account's name when one holds it; empty when it cannot be told
};
// Nothing when no socket holds the port. A socket whose account cannot be told counts as another
// account's (Linux: /proc/net/udp and udp6; Windows: the owning processes of the port in the
// system's UDP tables of both families, each one's account from its token or, for a process this
// one may not open, from the terminal services' list of processes).
std::optional<PortOwner> loopback_udp_port_owner(std::uint16_t port);

}  // namespace platform
