#include "platform/linux/x11_connection.h"

#include <poll.h>

#include <mutex>
#include <set>

#include "platform/display_connection.h"

namespace platform::x11 {
namespace {

thread_local int t_errors = 0;

// The connections lost so far. Never destroyed: threads that outlive the main function (the
// clipboard owner of system_clipboard, detached host sessions) may still ask while the process's
// static objects are destroyed at exit.
struct LostDisplays {
  std::mutex mu;
  std::set<Display*> displays;  // guarded by mu
};
LostDisplays& lost_displays() {
  static auto* lost = new LostDisplays();
  return *lost;
}

int on_error(Display*, XErrorEvent*) {
  ++t_errors;
  return 0;
}

int on_io_error(Display* d) {
  LostDisplays& lost = lost_displays();
  std::lock_guard lock(lost.mu);
  lost.displays.insert(d);
  return 0;
}

// Returning from here keeps the process alive; Xlib then fails every request on the connection.
void on_io_error_exit(Display*, void*) {}

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&on_error);
    XSetIOErrorHandler(&on_io_error);
  });
}

std::recursive_mutex& setup_mutex() {
  static auto* mu = new std::recursive_mutex();  // never destroyed, like lost_displays()
  return *mu;
}

core::Result<DisplayPtr> open_display(const std::string& name) {
  std::lock_guard lock(setup_mutex());
  prepare_xlib();
  DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) return core::not_found("cannot open the X display " + (name.empty() ? std::string("of DISPLAY") : name));
  XSetIOErrorExitHandler(display.get(), &on_io_error_exit, nullptr);
  {
    // A new connection may reuse the address of a lost one.
    LostDisplays& lost = lost_displays();
    std::lock_guard lock(lost.mu);
    lost.displays.erase(display.get());
  }
  return display;
}

bool connection_lost(Display* d) {
  LostDisplays& lost = lost_displays();
  std::lock_guard lock(lost.mu);
  return lost.displays.count(d) != 0;
}

int pending_events(Display* d) {
  if (const int queued = XEventsQueued(d, QueuedAlready); queued > 0) return queued;
  pollfd socket{ConnectionNumber(d), POLLIN, 0};
  if (::poll(&socket, 1, 0) <= 0) return 0;
  return XPending(d);
}

ErrorCount::ErrorCount(Display* d) : display_(d), start_(t_errors) {}
ErrorCount::~ErrorCount() = default;

int ErrorCount::errors() {
  if (!connection_lost(display_)) XSync(display_, False);
  return t_errors - start_;
}

}  // namespace platform::x11

namespace platform {

void prepare_display_connections() { x11::prepare_xlib(); }

}  // namespace platform
