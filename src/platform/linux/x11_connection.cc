#include "platform/linux/x11_connection.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/display_connection.h"

// Xlib's internal header, last: the display's lock functions, for the I/O error path below. It
// uses Xlib's Status, which x11_handles.h hides from our code, and defines min and max.
#define Status int
#include <X11/Xlibint.h>
#undef Status
#undef min
#undef max

namespace platform::x11 {
namespace {

thread_local int t_errors = 0;

// The open connections that lost their server. Never destroyed: threads that outlive the main function (the
// clipboard owner of system_clipboard, detached host sessions) may still ask while the process's
// static objects are destroyed at exit.
struct LostDisplays {
  std::mutex mu;
  std::set<Display*> displays;  // guarded by mu
  std::atomic<bool> any{false};  // set once the first connection is lost: asked many times a pass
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
  lost.any = true;
  return 0;
}

// Returning from here keeps the process alive; Xlib then fails every request on the connection.
// Xlib expects the process to end after this handler, and leaves the display's locks as they are
// then: the user lock (XLockDisplay's) taken for the thread that met the loss, which would make
// every other thread's call on the connection, its close included, wait for ever, and the display
// lock given up, which the call that met the loss unlocks once more when it returns. Both are put
// back as that call expects them: the user lock given back, the display lock held.
void on_io_error_exit(Display* d, void*) {
  XUnlockDisplay(d);
  LockDisplay(d);
}

// The sockets this thread asked about lately, with what one poll of all of them found. A host's
// frame pass asks about four connections within microseconds, 240 times a second; one system
// call for all of them instead of one each is most of what an idle pass costs. An answer is
// reused only for a moment, within one burst of questions: a pass that ends shortly before the
// next begins must not hand that pass an answer from before the screen changed.
class SocketWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFresh = std::chrono::microseconds(100);  // an answer this old is reused
  static constexpr auto kForget = std::chrono::seconds(2);      // a socket not asked about this long is dropped

  // Whether `fd` has something to read. A "yes" is handed out once: the caller reads the socket.
  bool take_readable(int fd) {
    const Clock::time_point now = Clock::now();
    std::size_t i = find(fd);
    if (i == fds_.size() || now - polled_ >= kFresh) {
      if (i == fds_.size()) {
        fds_.push_back({fd, POLLIN, 0});
        asked_.push_back(now);
      }
      asked_[i] = now;
      forget_old(now);
      for (pollfd& p : fds_) p.revents = 0;
      if (::poll(fds_.data(), fds_.size(), 0) < 0)
        for (pollfd& p : fds_) p.revents = POLLIN;  // let the callers' own reads tell
      polled_ = now;
      i = find(fd);
    }
    asked_[i] = now;
    return std::exchange(fds_[i].revents, 0) != 0;
  }

 private:
  std::size_t find(int fd) const {
    std::size_t i = 0;
    while (i < fds_.size() && fds_[i].fd != fd) ++i;
    return i;
  }

  void forget_old(Clock::time_point now) {
    for (std::size_t i = fds_.size(); i-- > 0;)
      if (now - asked_[i] > kForget) {
        fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(i));
        asked_.erase(asked_.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }

  std::vector<pollfd> fds_;
  std::vector<Clock::time_point> asked_;  // per socket, when it was last asked about
  Clock::time_point polled_;              // when the answers in fds_ were found
};

thread_local SocketWatch t_sockets;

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

void DisplayCloser::operator()(Display* d) const {
  std::lock_guard lock(setup_mutex());
  // A server that went away is met by reading what it left (a few reads at most), so that the
  // close sends nothing to it.
  for (int reads = 0; reads < 64 && !connection_lost(d) && server_gone(d); ++reads) XEventsQueued(d, QueuedAfterReading);
  XCloseDisplay(d);
  LostDisplays& lost = lost_displays();
  std::lock_guard lost_lock(lost.mu);
  lost.displays.erase(d);
}

bool server_gone(Display* d) {
  if (connection_lost(d)) return true;
  pollfd p{ConnectionNumber(d), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

bool connection_lost(Display* d) {
  LostDisplays& lost = lost_displays();
  if (!lost.any) return false;
  std::lock_guard lock(lost.mu);
  return lost.displays.count(d) != 0;
}

bool socket_readable(Display* d) { return t_sockets.take_readable(ConnectionNumber(d)); }

int pending_events(Display* d) {
  if (const int queued = XEventsQueued(d, QueuedAlready); queued > 0) return queued;
  if (socket_readable(d)) return XPending(d);
  // Events may wait in the connection's buffer below Xlib's queue, read from the socket while
  // Xlib waited for a reply: the socket then has nothing more to say about them.
  return XEventsQueued(d, QueuedAfterReading);
}

bool request_processed(Display* d, unsigned long serial) {
  return serial_reached(XLastKnownRequestProcessed(d), serial);
}

bool events_waiting(Display* d) { return XEventsQueued(d, QueuedAfterReading) > 0; }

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
