// The account's computers as the pages show them: the list request, copies, the name search and
// the ordered list of the other computers.
#pragma once

#include <string_view>
#include <vector>

#include "ui/app_state.h"

namespace ui {

// Asks the API worker for the host list (nothing in demo mode).
void request_host_list(AppState& state);
api::Host clone_host(const api::Host& host);
// Hosts whose lower-cased name contains `search_lower` (already lower-cased), in list order.
std::vector<api::Host> filter_hosts(const std::vector<api::Host>& hosts, std::string_view search_lower);
// The hosts that are not this computer: online first, then names as byte strings; stable.
std::vector<api::Host> visible_hosts(const AppState& state);

}  // namespace ui
