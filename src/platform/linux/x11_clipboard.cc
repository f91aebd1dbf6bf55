#include "platform/clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/unicode.h"
#include "core/unique_fd.h"
// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(1);

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr owner, x11::DisplayPtr reader, int fixes_event_base, core::UniqueFd wake)
      : owner_(std::move(owner)), reader_(std::move(reader)), fixes_event_base_(fixes_event_base), wake_(std::move(wake)) {
    Display* d = owner_.get();
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(d, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    Display* r = reader_.get();
    reader_window_ = XCreateSimpleWindow(r, DefaultRootWindow(r), -10, -10, 1, 1, 0, 0, 0);
    reader_property_ = XInternAtom(r, "QUILLMERE_CLIPBOARD", False);
    XFlush(d);
    XFlush(r);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    stop_ = true;
    wake();
    thread_.join();
  }

  std::uint32_t sequence() override { return sequence_.load(); }

  std::optional<std::string> read_text() override {
    {
      std::lock_guard lock(mu_);
      if (pending_) return pending_;
      if (owned_) return text_;
    }
    std::lock_guard lock(reader_mu_);
    Display* r = reader_.get();
    if (x11::connection_lost(r)) return std::nullopt;
    Atom clipboard = XInternAtom(r, "CLIPBOARD", False), utf8 = XInternAtom(r, "UTF8_STRING", False);
    if (XGetSelectionOwner(r, clipboard) == 0) return std::nullopt;
    XConvertSelection(r, clipboard, utf8, reader_property_, reader_window_, CurrentTime);
    XFlush(r);
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    XEvent event;
    while (!XCheckTypedWindowEvent(r, reader_window_, SelectionNotify, &event)) {
      if (x11::connection_lost(r) || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{ConnectionNumber(r), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    if (event.xselection.property == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(r, reader_window_, reader_property_, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, x11::XFreeDeleter> owned(data);
    // Only a complete UTF-8 reply counts (transfers in pieces, INCR, are not followed). Other
    // programs may put any bytes there.
    if (type != utf8 || format != 8) return std::nullopt;
    return core::lossy_utf8({reinterpret_cast<const char*>(data), items});
  }

  std::uint32_t write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    pending_ = text;
    const std::uint32_t seq = sequence_.fetch_add(1) + 1;
    wake();
    return seq;
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Serves the selection until the object is dropped. Once the connection is lost there is
  // nothing to serve, but the thread still waits for the end, so that it lives exactly as long
  // as the object that joins it.
  void run() {
    Display* d = owner_.get();
    while (!stop_) {
      const bool lost = x11::connection_lost(d);
      if (!lost) {
        take_pending();
        while (XPending(d) > 0) handle(d);
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
      ::poll(fds, lost ? 1 : 2, -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  void take_pending() {
    std::lock_guard lock(mu_);
    if (!pending_) return;
    text_ = std::move(*pending_);
    pending_.reset();
    owned_ = true;
    XSetSelectionOwner(owner_.get(), clipboard_, window_, CurrentTime);
    XFlush(owner_.get());
  }

  void handle(Display* d) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
      // Our own ownership was counted when the text was written.
      if (n->owner != window_) sequence_.fetch_add(1);
      return;
    }
    if (event.type == SelectionClear) {
      std::lock_guard lock(mu_);
      owned_ = false;
      text_.clear();
      return;
    }
    if (event.type == SelectionRequest) answer(d, event.xselectionrequest);
  }

  void answer(Display* d, const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = 0;
    const Atom property = req.property != 0 ? req.property : req.target;
    std::string text;
    bool owned;
    {
      std::lock_guard lock(mu_);
      owned = owned_;
      text = text_;
    }
    if (owned && req.selection == clipboard_) {
      x11::ErrorCount errors(d);
      if (req.target == targets_) {
        Atom targets[] = {targets_, utf8_};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(targets), 2);
        reply.property = property;
      } else if (req.target == utf8_) {
        XChangeProperty(d, req.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply.property = property;
      }
      if (errors.errors() > 0) reply.property = 0;  // the requestor went away
    }
    XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  x11::DisplayPtr owner_;   // used by the owner thread only, after construction
  x11::DisplayPtr reader_;  // guarded by reader_mu_
  int fixes_event_base_;
  core::UniqueFd wake_;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
  Window window_ = 0;
  Window reader_window_ = 0;
  Atom reader_property_ = 0;
  std::mutex reader_mu_;

  std::mutex mu_;
  std::optional<std::string> pending_;  // guarded by mu_: text waiting for the owner thread
  std::string text_;                    // guarded by mu_: the text we serve
  bool owned_ = false;                  // guarded by mu_

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: runs over the members above
};

}  // namespace

core::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display) {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto owner = x11::open_display(display);
  if (!owner) return owner.error();
  auto reader = x11::open_display(display);
  if (!reader) return reader.error();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(owner->get(), &event_base, &error_base))
    return core::not_found("the X server has no XFIXES");
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return core::errno_error(errno, "eventfd");
  try {
    return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>(std::move(owner).value(),
                                                                     std::move(reader).value(), event_base,
                                                                     std::move(wake)));
  } catch (const std::system_error& e) {  // no owner thread: the system refused it
    return core::io_error(std::string("could not start the clipboard thread: ") + e.what());
  }
}

Clipboard* system_clipboard() {
  static std::mutex mu;
  static std::unique_ptr<Clipboard>* clipboard = new std::unique_ptr<Clipboard>();  // kept to the end
  std::lock_guard lock(mu);
  if (!*clipboard) {
    auto opened = open_x11_clipboard();
    if (opened) *clipboard = std::move(opened).value();
  }
  return clipboard->get();
}

}  // namespace platform
