// Opening a web address in the user's browser.
#pragma once

#include <string_view>

#include "core/result.h"

namespace platform {

// Hands an http:// or https:// address (scheme in any letter case) to `xdg-open`, found in PATH,
// as one argument: no shell sees it, and the program is started with posix_spawn and not waited
// for. Any other address is refused (InvalidInput) and nothing is started; a missing xdg-open or a
// failed start is the error. Callers that only try their best may ignore the result.
core::Status open_url(std::string_view url);

}  // namespace platform
