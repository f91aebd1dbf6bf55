#include "platform/cursor.h"

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/record.h>
#include "platform/linux/x11_connection.h"

#include <utility>

namespace platform {
namespace {

// The pointer's position comes from the server's record of pointer motion (the RECORD
// extension, every motion event with its root coordinates, warps and synthetic input included),
// so a host asking 240 times a second sends no request while the pointer rests: a look at the
// record connection's socket a call, and no wake-up of the server or of the host at rest. The
// position is asked for directly once when the reader opens, after the screen changed its size
// (which moves a pointer beyond the new edge without a motion event), and on every call where the
// server has no RECORD.
// The shape is read again only after the server reported a new cursor (XFixes CursorNotify), so
// that a host asking many times a second costs the server one request, not two.
class X11CursorReader : public CursorReader {
 public:
  X11CursorReader(x11::DisplayPtr d, int fixes_event_base)
      : display_(std::move(d)), fixes_event_base_(fixes_event_base) {
    XFixesSelectCursorInput(display_.get(), DefaultRootWindow(display_.get()), XFixesDisplayCursorNotifyMask);
    XFlush(display_.get());
    start_recording();
    query();
  }

  ~X11CursorReader() override {
    if (!record_) return;
    if (!x11::connection_lost(display_.get())) {
      XRecordDisableContext(display_.get(), context_);
      XRecordFreeContext(display_.get(), context_);
      XFlush(display_.get());
    }
  }

  X11CursorReader(const X11CursorReader&) = delete;
  X11CursorReader& operator=(const X11CursorReader&) = delete;

  std::optional<std::pair<std::int32_t, std::int32_t>> position() override {
    if (x11::connection_lost(display_.get())) return std::nullopt;
    if (!record_ || x11::connection_lost(record_.get())) {
      query();
      return position_;
    }
    if (x11::socket_readable(record_.get())) XRecordProcessReplies(record_.get());
    take_events();  // the root's motion events, so that none pile up
    if (std::exchange(resized_, false)) query();
    return position_;
  }

  std::uint8_t shape() override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return 1;
    take_events();
    if (!shape_ || new_cursor_) shape_ = read_shape(d);
    new_cursor_ = false;
    return *shape_;
  }

  // Motion reaches both connections (the record, and the root's motion events that push it out);
  // a new cursor reaches the first.
  ChangeHint change_hint(std::vector<int>& fds) override {
    Display* d = display_.get();
    if (!record_ || x11::connection_lost(d) || x11::connection_lost(record_.get())) return ChangeHint::Unknown;
    if (new_cursor_ || x11::events_waiting(d)) return ChangeHint::Ready;
    fds.push_back(ConnectionNumber(d));
    fds.push_back(ConnectionNumber(record_.get()));
    return ChangeHint::Quiet;
  }

 private:
  void take_events() {
    Display* d = display_.get();
    while (x11::pending_events(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == fixes_event_base_ + XFixesCursorNotify) new_cursor_ = true;
      if (event.type == ConfigureNotify) resized_ = true;
    }
  }

  // Asks the server where the pointer is: nothing while it is on another screen.
  void query() {
    Display* d = display_.get();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask))
      position_ = std::pair{root_x, root_y};
    else
      position_.reset();
  }

  // Records the server's pointer motion on a connection of its own; without RECORD (or when it
  // cannot be set up) every call asks the server.
  void start_recording() {
    Display* d = display_.get();
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(d, &major, &minor)) return;
    auto data = x11::open_display(DisplayString(d));
    if (!data) return;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return;
    range->device_events.first = MotionNotify;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    x11::ErrorCount errors(d);
    context_ = XRecordCreateContext(d, 0, &clients, 1, &range, 1);
    XFree(range);
    if (context_ == 0 || errors.errors() != 0) return;
    if (!XRecordEnableContextAsync(data->get(), context_, &X11CursorReader::recorded, reinterpret_cast<XPointer>(this))) {
      XRecordFreeContext(d, context_);
      XFlush(d);
      return;
    }
    XFlush(data->get());
    record_ = std::move(data).value();
    // The server sends what it recorded when it next sends anything to anyone. Motion over a
    // window that takes it gives its owner an event; motion that would otherwise reach no one now
    // gives this connection one, so no recorded motion waits for unrelated traffic. The root's
    // ConfigureNotify tells a new screen size.
    XSelectInput(d, DefaultRootWindow(d), PointerMotionMask | StructureNotifyMask);
    XFlush(d);
  }

  static void recorded(XPointer self, XRecordInterceptData* data) {
    auto* reader = reinterpret_cast<X11CursorReader*>(self);
    if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      if ((event->u.u.type & 0x7f) == MotionNotify) {
        if (event->u.keyButtonPointer.root == DefaultRootWindow(reader->display_.get()))
          reader->position_ = std::pair<std::int32_t, std::int32_t>{event->u.keyButtonPointer.rootX,
                                                                    event->u.keyButtonPointer.rootY};
        else
          reader->position_.reset();
      }
    }
    XRecordFreeData(data);
  }

  static std::uint8_t read_shape(Display* d) {
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    if (!image) return 1;
    std::unique_ptr<XFixesCursorImage, x11::XFreeDeleter> owned(image);
    bool visible = false;
    const std::size_t count = std::size_t{image->width} * image->height;
    for (std::size_t i = 0; i < count && !visible; ++i) visible = (image->pixels[i] & 0xff000000UL) != 0;
    if (!visible) return 0;
    return image->name ? cursor_shape_of_name(image->name) : 1;
  }

  x11::DisplayPtr display_;
  const int fixes_event_base_;
  std::optional<std::uint8_t> shape_;  // the shape last read
  bool new_cursor_ = false;            // the server reported a new cursor since
  x11::DisplayPtr record_;             // the recorded motion arrives here; empty without RECORD
  XRecordContext context_ = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> position_;  // where the pointer was last seen
  bool resized_ = false;  // the screen changed its size since the position was last asked for
};

}  // namespace

core::Result<std::unique_ptr<CursorReader>> open_x11_cursor_reader(const std::string& display) {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto d = x11::open_display(display);
  if (!d) return d.error();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d->get(), &event_base, &error_base)) return core::not_found("the X server has no XFIXES");
  return std::unique_ptr<CursorReader>(std::make_unique<X11CursorReader>(std::move(d).value(), event_base));
}

}  // namespace platform
