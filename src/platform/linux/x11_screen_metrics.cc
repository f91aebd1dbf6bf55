#include "platform/screen_metrics.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <charconv>
#include <cmath>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_handles.h"

namespace platform {
namespace {

class X11ImeKeyReader : public ImeKeyReader {
 public:
  explicit X11ImeKeyReader(x11::DisplayPtr display) : display_(std::move(display)) {
    hangul_ = XKeysymToKeycode(display_.get(), XK_Hangul);
    hanja_ = XKeysymToKeycode(display_.get(), XK_Hangul_Hanja);
  }
  ImeKeys read() override {
    if (hangul_ == 0 && hanja_ == 0) return {};
    char keys[32] = {};
    XQueryKeymap(display_.get(), keys);
    auto down = [&](KeyCode code) { return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0; };
    return {down(hangul_), down(hanja_)};
  }

 private:
  x11::DisplayPtr display_;
  KeyCode hangul_ = 0, hanja_ = 0;
};

}  // namespace

std::optional<int> xft_dpi(std::string_view resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  std::size_t at = 0;
  while ((at = resources.find(kKey, at)) != std::string_view::npos) {
    if (at != 0 && resources[at - 1] != '\n') {
      at += kKey.size();
      continue;
    }
    std::string_view value = resources.substr(at + kKey.size());
    value = value.substr(0, value.find('\n'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    double dpi = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    if (ec != std::errc() || !std::isfinite(dpi) || dpi < 1 || dpi > 10000) return std::nullopt;
    return static_cast<int>(dpi);
  }
  return std::nullopt;
}

core::Result<ScreenMetrics> read_screen_metrics() {
  std::lock_guard setup(x11::setup_mutex());
  auto display = x11::open_display();
  if (!display) return display.error();
  Display* d = display->get();
  ScreenMetrics m;
  m.width = DisplayWidth(d, DefaultScreen(d));
  m.height = DisplayHeight(d, DefaultScreen(d));
  if (const char* resources = XResourceManagerString(d)) m.dpi = xft_dpi(resources).value_or(96);
  return m;
}

core::Result<std::unique_ptr<ImeKeyReader>> open_ime_key_reader() {
  std::lock_guard setup(x11::setup_mutex());
  auto display = x11::open_display();
  if (!display) return display.error();
  return std::unique_ptr<ImeKeyReader>(std::make_unique<X11ImeKeyReader>(std::move(*display)));
}

}  // namespace platform
