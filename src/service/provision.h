// --provision: registers this computer with a team of the product's server without anybody
// signing in on it. The server answers a machine identity, which becomes this computer's session;
// the settings are saved per user or machine-wide (for the node service) and one heartbeat puts the
// computer in the online list at once. Every step is logged with "[provision]".
//
// The node registration key travels only in the "X-Machine-Key" header of the registration
// request: it is never stored and never logged.
#pragma once

#include <string_view>

namespace service {

// Exit codes: 0 registered and saved (the first heartbeat may have failed), 2 registration failed
// (nothing saved), 3 the settings could not be saved (the server has registered the machine).
// Blocks for the server requests.
int provision_command(std::string_view server, std::string_view team, std::string_view key, bool per_computer);

}  // namespace service
