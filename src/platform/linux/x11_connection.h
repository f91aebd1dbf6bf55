// Shared by the X11 sources of the host's platform pieces: opening a connection the safe way and
// telling whether requests failed. Include after the platform headers, like x11_handles.h.
#pragma once

#include <string>

#include "core/result.h"
#include "platform/linux/x11_handles.h"

namespace platform::x11 {

// XInitThreads and the error handlers, once per process.
void prepare_xlib();

// Opens a connection to `name` (empty: DISPLAY). Before the first connection of the process,
// Xlib is made thread-safe (XInitThreads) and given error handlers that never end the process:
// a protocol error is counted for the thread that receives it (ErrorCount), a lost connection
// leaves the Display dead but the process running (every later request simply fails).
core::Result<DisplayPtr> open_display(const std::string& name = {});

// True once the connection to the server was lost.
bool connection_lost(Display* d);

// Whether the server of the connection is gone: lost, or its socket hung up now (a server that
// ended hangs it up before any call meets the loss).
bool server_gone(Display* d);

// Whether the connection's socket has something to read, for callers that read it at once when
// it has. The sockets a thread asks about are polled together, and the answer is reused for 100
// microseconds: what arrives in that time is found by the next call after it.
bool socket_readable(Display* d);

// XPending for connections asked many times a second: the events Xlib already holds, else, only
// when the socket has something to read (socket_readable), what XPending finds. A connection with
// nothing new costs at most one poll, shared with the thread's other connections, instead of
// Xlib's reads that find nothing. Unlike XPending it does not flush: a caller sends requests that
// want no reply (XSelectInput, ...) with XFlush.
int pending_events(Display* d);

// Whether events wait to be read, in Xlib's queue or in the buffer below it (events that came in
// while Xlib waited for a reply, which a poll of the socket no longer shows): ask it before
// sleeping on the socket, or such an event would wake nobody.
bool events_waiting(Display* d);

// Whether `processed`, the number of the last request that the server is known to have carried
// out, is `serial` or past it. Request numbers wrap around: the one just past the largest is 0.
constexpr bool serial_reached(unsigned long processed, unsigned long serial) {
  return static_cast<long>(processed - serial) >= 0;
}

// Whether the server has carried out the request numbered `serial`, as far as the replies, events
// and errors read so far tell: it asks nothing.
bool request_processed(Display* d, unsigned long serial);

// Counts the protocol errors that arrive on this thread while it is in scope. errors() first
// waits until the server has answered every request sent so far.
class ErrorCount {
 public:
  explicit ErrorCount(Display* d);
  ~ErrorCount();
  ErrorCount(const ErrorCount&) = delete;
  ErrorCount& operator=(const ErrorCount&) = delete;
  int errors();

 private:
  Display* display_;
  int start_;
};

}  // namespace platform::x11
