// Set-up of the process for talking to the X server from several threads.
#pragma once

namespace platform {

// Makes the X library thread-safe and installs error handlers that never end the process. Must run
// before any thread opens a connection (the window toolkit included); safe to call more than once.
void prepare_display_connections();

}  // namespace platform
