#include "platform/window_picture.h"

#include <algorithm>
#include <cstring>

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_shm_image.h"

namespace platform {
namespace {

using x11::ShmImage;

class X11WindowPicture final : public WindowPicture {
 public:
  X11WindowPicture(std::shared_ptr<Display> display, Window window, Visual* visual, int depth)
      : display_(std::move(display)), window_(window), visual_(visual), depth_(depth) {
    gc_ = XCreateGC(display_.get(), window_, 0, nullptr);
  }
  ~X11WindowPicture() override {
    image_.reset();
    if (gc_ != nullptr) XFreeGC(display_.get(), gc_);
  }

  core::Result<std::uint8_t*> buffer(int width, int height) override {
    if (auto made = prepare(width, height); !made) return made.error();
    wait_until_read();
    return reinterpret_cast<std::uint8_t*>(image_->image()->data);
  }

  core::Status prepare(int width, int height) override {
    if (width <= 0 || height <= 0) return core::invalid_input("a window picture needs a size");
    if (image_ && image_->image()->width == width && image_->image()->height == height) return {};
    // The old segment's detach follows the puts from it, which the server carries out first.
    image_.reset();
    put_pending_ = false;
    auto made = ShmImage::create(display_, visual_, depth_, static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height));
    if (!made) return made.error();
    image_ = std::move(made).value();
    if (image_->image()->bits_per_pixel != 32 || image_->image()->byte_order != LSBFirst) {
      image_.reset();
      return core::unsupported("the window's pixels are not 32-bit BGRX");
    }
    // Its pages mapped now rather than while the first picture is written.
    std::memset(image_->image()->data, 0, static_cast<std::size_t>(image_->image()->bytes_per_line) * height);
    return {};
  }

  std::size_t pitch() const override {
    return image_ ? static_cast<std::size_t>(image_->image()->bytes_per_line) : 0;
  }

  core::Status put(const std::vector<Rect>& rects) override {
    if (!image_) return core::invalid_input("a window picture needs its buffer first");
    Display* d = display_.get();
    if (x11::connection_lost(d)) return core::io_error("the X connection is lost");
    XImage* image = image_->image();
    inside_.clear();
    for (const Rect& r : rects) {
      const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
      const int x1 = std::min(r.x + r.width, image->width), y1 = std::min(r.y + r.height, image->height);
      if (x1 > x0 && y1 > y0) inside_.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    if (inside_.empty()) return {};
    // The last request asks for the server's completion event. It comes among the window's other
    // events, which its loop reads anyway, and tells Xlib that the server is past the puts: the
    // next buffer() then finds them read without asking.
    for (std::size_t i = 0; i < inside_.size(); ++i) {
      const Rect& r = inside_[i];
      XShmPutImage(d, window_, gc_, image, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.width),
                   static_cast<unsigned>(r.height), i + 1 == inside_.size() ? True : False);
    }
    last_put_ = XNextRequest(d) - 1;
    put_pending_ = true;
    XFlush(d);
    return {};
  }

  core::Status fill(const std::vector<Rect>& rects, std::uint32_t colour) override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return core::io_error("the X connection is lost");
    // The visual is 32-bit BGRX (checked when opened): the buffer's pixel is the server's.
    XSetForeground(d, gc_, colour);
    for (const Rect& r : rects)
      if (r.width > 0 && r.height > 0)
        XFillRectangle(d, window_, gc_, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    XFlush(d);
    return {};
  }

 private:
  // The server reads the segment while it carries out the puts, so it is written again only once
  // it has carried out the last one: at once where an event or reply read since says so, else
  // after asking (XSync).
  void wait_until_read() {
    if (!put_pending_) return;
    put_pending_ = false;
    Display* d = display_.get();
    if (!x11::request_processed(d, last_put_) && !x11::connection_lost(d)) XSync(d, False);
  }

  std::shared_ptr<Display> display_;
  Window window_;
  Visual* visual_;
  int depth_;
  GC gc_ = nullptr;
  std::unique_ptr<ShmImage> image_;
  bool put_pending_ = false;    // a put from the image may not have been read yet
  unsigned long last_put_ = 0;  // the request number of that put
  std::vector<Rect> inside_;    // put()'s rectangles cut to the image, kept for the next put
};

}  // namespace

core::Result<std::unique_ptr<WindowPicture>> open_window_picture(void* display, std::uint64_t window) {
  auto* d = static_cast<Display*>(display);
  if (d == nullptr || window == 0) return core::invalid_input("no window");
  if (!XShmQueryExtension(d)) return core::unsupported("the X server has no MIT-SHM");
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &a) || a.visual == nullptr)
    return core::io_error("the window's attributes cannot be read");
  const Visual* v = a.visual;
  if (v->c_class != TrueColor || v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff ||
      (a.depth != 24 && a.depth != 32))
    return core::unsupported("the window's pixels are not 32-bit BGRX");
  // The connection is the window toolkit's: it stays open for as long as the window does.
  std::shared_ptr<Display> borrowed(d, [](Display*) {});
  auto picture = std::make_unique<X11WindowPicture>(borrowed, static_cast<Window>(window), a.visual, a.depth);
  // One small image tells whether the server can map this process's segments (it cannot from
  // another machine).
  if (auto probe = picture->buffer(1, 1); !probe) return probe.error();
  return std::unique_ptr<WindowPicture>(std::move(picture));
}

}  // namespace platform
