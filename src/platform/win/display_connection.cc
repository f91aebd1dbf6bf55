#include "platform/display_connection.h"

#include "platform/win/win_util.h"

namespace platform {

// Windows needs no set-up for threads; the process works in physical pixels, so that captures,
// pointer positions and window sizes agree on a scaled desktop.
void prepare_display_connections() { ::SetProcessDPIAware(); }

}  // namespace platform
