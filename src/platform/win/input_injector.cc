#include "platform/input_injector.h"

#include "platform/win/win_util.h"

#include <algorithm>

namespace platform {
namespace {

// SendInput with the system's own units: absolute positions over the primary monitor in
// 0..65535, wheel data in multiples of 120, virtual-key codes as they come.
class SendInputInjector : public InputInjector {
 public:
  explicit SendInputInjector(ScreenAreaSource area) : area_(std::move(area)) {}

  void mouse_move(std::int32_t x, std::int32_t y) override {
    std::optional<ScreenRect> area;
    if (area_) area = area_();
    else
      area = ScreenRect{0, 0, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)),
                        static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN))};
    if (!area) return;
    // Within the area, then across the whole virtual desktop (where the area may lie anywhere).
    const auto w = static_cast<std::int32_t>(area->width), h = static_cast<std::int32_t>(area->height);
    auto [nx, ny] = normalised_pointer(x, y, w, h);
    const std::int32_t px = area->x + pixel_of_normalised(nx, w < 2 ? 1 : w);
    const std::int32_t py = area->y + pixel_of_normalised(ny, h < 2 ? 1 : h);
    const int vx = ::GetSystemMetrics(SM_XVIRTUALSCREEN), vy = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int vw = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = absolute(px - vx, vw);
    in.mi.dy = absolute(py - vy, vh);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    send(in);
  }

  void mouse_button(std::uint8_t button, bool down) override {
    static constexpr DWORD kDown[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN};
    static constexpr DWORD kUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_MIDDLEUP};
    if (button >= 3) return;
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = down ? kDown[button] : kUp[button];
    send(in);
  }

  void wheel(std::int32_t horizontal, std::int32_t vertical) override {
    if (vertical != 0) turn(MOUSEEVENTF_WHEEL, wheel_notches(vertical_carry_, vertical));
    if (horizontal != 0) turn(MOUSEEVENTF_HWHEEL, wheel_notches(horizontal_carry_, horizontal));
  }

  void key(std::uint16_t virtual_key, bool down) override {
    if (virtual_key == 0 || virtual_key > 0xFE) return;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = virtual_key;
    in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended_key(virtual_key) ? KEYEVENTF_EXTENDEDKEY : 0);
    send(in);
  }

 private:
  static void send(INPUT& in) {
    // The input desktop may have changed (a locked screen, a prompt): this thread follows it.
    win::follow_input_desktop();
    ::SendInput(1, &in, sizeof in);
  }
  // SendInput's absolute unit for pixel `p` of a side of `size` pixels: the system takes a unit u
  // to the pixel u × size / 65536, so the smallest unit that reaches p (never past 65535).
  static LONG absolute(std::int32_t p, int size) {
    if (size < 1) size = 1;
    const std::int64_t clamped = std::clamp<std::int64_t>(p, 0, size - 1);
    return static_cast<LONG>((clamped * 65536 + size - 1) / size);
  }
  // The bounded whole notches in one event, 120 each.
  static void turn(DWORD flag, std::int32_t notches) {
    if (notches == 0) return;
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flag;
    in.mi.mouseData = static_cast<DWORD>(notches * WHEEL_DELTA);
    send(in);
  }

  ScreenAreaSource area_;
  std::int32_t vertical_carry_ = 0;
  std::int32_t horizontal_carry_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<InputInjector>> open_sendinput_injector(ScreenAreaSource area) {
  return std::unique_ptr<InputInjector>(std::make_unique<SendInputInjector>(std::move(area)));
}

}  // namespace platform
