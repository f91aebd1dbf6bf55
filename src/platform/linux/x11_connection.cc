#include "platform/linux/x11_connection.h"

#include <mutex>
#include <set>

#include "platform/display_connection.h"

namespace platform::x11 {
namespace {

thread_local int t_errors = 0;

std::mutex g_lost_mu;
std::set<Display*>& lost_displays() {  // guarded by g_lost_mu
  static std::set<Display*> displays;
  return displays;
}

int on_error(Display*, XErrorEvent*) {
  ++t_errors;
  return 0;
}

int on_io_error(Display* d) {
  std::lock_guard lock(g_lost_mu);
  lost_displays().insert(d);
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
  static std::recursive_mutex mu;
  return mu;
}

core::Result<DisplayPtr> open_display(const std::string& name) {
  std::lock_guard lock(setup_mutex());
  prepare_xlib();
  DisplayPtr display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) return core::not_found("cannot open the X display " + (name.empty() ? std::string("of DISPLAY") : name));
  XSetIOErrorExitHandler(display.get(), &on_io_error_exit, nullptr);
  {
    // A new connection may reuse the address of a lost one.
    std::lock_guard lock(g_lost_mu);
    lost_displays().erase(display.get());
  }
  return display;
}

bool connection_lost(Display* d) {
  std::lock_guard lock(g_lost_mu);
  return lost_displays().count(d) != 0;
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
