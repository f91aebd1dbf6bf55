// Small network facts of this computer.
#pragma once

#include <string>

namespace platform {

// This computer's address on the network that leads to the internet, in dotted decimal, or the
// empty text when it cannot be found. A UDP socket is "connected" towards a fixed outside address
// so the routing table picks the interface; no datagram is sent.
std::string local_ip_address();

}  // namespace platform
