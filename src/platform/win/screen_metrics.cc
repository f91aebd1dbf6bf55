#include "platform/screen_metrics.h"

#include "platform/win/win_util.h"

namespace platform {
namespace {

class WinImeKeyReader : public ImeKeyReader {
 public:
  ImeKeys read() override {
    return ImeKeys{(::GetKeyState(VK_HANGUL) & 1) != 0, (::GetKeyState(VK_HANJA) & 1) != 0};
  }
};

}  // namespace

core::Result<ScreenMetrics> read_screen_metrics() {
  HDC screen = ::GetDC(nullptr);
  if (!screen) return core::io_error("the screen cannot be opened");
  ScreenMetrics m{::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), ::GetDeviceCaps(screen, LOGPIXELSX)};
  ::ReleaseDC(nullptr, screen);
  if (m.dpi <= 0) m.dpi = 96;
  return m;
}

core::Result<std::unique_ptr<ImeKeyReader>> open_ime_key_reader() {
  return std::unique_ptr<ImeKeyReader>(std::make_unique<WinImeKeyReader>());
}

}  // namespace platform
