#include "platform/cursor.h"

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/extensions/Xfixes.h>
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

// The shape is read again only after the server reported a new cursor (XFixes CursorNotify), so
// that a host asking many times a second costs the server one request, not two.
class X11CursorReader : public CursorReader {
 public:
  X11CursorReader(x11::DisplayPtr d, int fixes_event_base) : display_(std::move(d)), fixes_event_base_(fixes_event_base) {
    XFixesSelectCursorInput(display_.get(), DefaultRootWindow(display_.get()), XFixesDisplayCursorNotifyMask);
    XFlush(display_.get());
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> position() override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask)) return std::nullopt;
    return std::pair{root_x, root_y};
  }

  std::uint8_t shape() override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return 1;
    bool changed = !shape_;
    while (x11::pending_events(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == fixes_event_base_ + XFixesCursorNotify) changed = true;
    }
    if (changed) shape_ = read_shape(d);
    return *shape_;
  }

 private:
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
