#include "platform/input_injector.h"

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/extensions/XTest.h>
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

class XTestInjector : public InputInjector {
 public:
  XTestInjector(x11::DisplayPtr d, ScreenAreaSource area) : display_(std::move(d)), area_(std::move(area)) {}

  void mouse_move(std::int32_t x, std::int32_t y) override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return;
    const std::optional<ScreenRect> area =
        area_ ? area_()
              : ScreenRect{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))),
                           static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d)))};
    if (!area) return;
    const auto w = static_cast<std::int32_t>(area->width);
    const auto h = static_cast<std::int32_t>(area->height);
    auto [nx, ny] = normalised_pointer(x, y, w, h);
    XTestFakeMotionEvent(d, DefaultScreen(d), area->x + pixel_of_normalised(nx, w < 2 ? 1 : w),
                         area->y + pixel_of_normalised(ny, h < 2 ? 1 : h), CurrentTime);
    XFlush(d);
  }

  void mouse_button(std::uint8_t button, bool down) override {
    static constexpr unsigned kButtons[] = {1, 3, 2};  // left, right, middle
    if (button >= 3) return;
    click(kButtons[button], down);
  }

  void wheel(std::int32_t horizontal, std::int32_t vertical) override {
    if (vertical != 0) notches(wheel_notches(vertical_carry_, vertical), 4, 5);
    if (horizontal != 0) notches(wheel_notches(horizontal_carry_, horizontal), 7, 6);
  }

  void key(std::uint16_t virtual_key, bool down) override {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return;
    auto keysym = keysym_of_virtual_key(virtual_key);
    if (!keysym) return;
    KeyCode code = XKeysymToKeycode(d, *keysym);
    if (code == 0) return;
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XFlush(d);
  }

 private:
  void click(unsigned button, bool down) {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return;
    XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
    XFlush(d);
  }
  // Positive notches go to `positive`, negative ones to `negative`, as press and release each,
  // sent together.
  void notches(std::int32_t n, unsigned positive, unsigned negative) {
    Display* d = display_.get();
    if (n == 0 || x11::connection_lost(d)) return;
    const unsigned button = n > 0 ? positive : negative;
    for (std::int32_t i = 0; i < (n > 0 ? n : -n); ++i) {
      XTestFakeButtonEvent(d, button, True, CurrentTime);
      XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
    XFlush(d);
  }

  x11::DisplayPtr display_;
  ScreenAreaSource area_;
  std::int32_t vertical_carry_ = 0;
  std::int32_t horizontal_carry_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<InputInjector>> open_xtest_injector(const std::string& display,
                                                                 ScreenAreaSource area) {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto d = x11::open_display(display);
  if (!d) return d.error();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d->get(), &event_base, &error_base, &major, &minor))
    return core::not_found("the X server has no XTEST");
  return std::unique_ptr<InputInjector>(std::make_unique<XTestInjector>(std::move(d).value(), std::move(area)));
}

}  // namespace platform
