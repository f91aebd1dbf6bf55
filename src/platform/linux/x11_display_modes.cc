#include "platform/display_modes.h"

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/extensions/Xrandr.h>
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

struct ConfigDeleter {
  void operator()(XRRScreenConfiguration* c) const { XRRFreeScreenConfigInfo(c); }
};
using ConfigPtr = std::unique_ptr<XRRScreenConfiguration, ConfigDeleter>;

class XRandrDisplayModes : public DisplayModes {
 public:
  explicit XRandrDisplayModes(x11::DisplayPtr d) : display_(std::move(d)) {}

  std::vector<DisplaySize> modes() override {
    std::lock_guard lock(mu_);
    ConfigPtr config = screen_config();
    if (!config) return {};
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config.get(), &count);
    std::vector<DisplaySize> modes;
    for (int i = 0; i < count; ++i)
      modes.push_back({static_cast<std::uint32_t>(sizes[i].width), static_cast<std::uint32_t>(sizes[i].height)});
    return sorted_modes(std::move(modes));
  }

  std::optional<DisplaySize> current() override {
    std::lock_guard lock(mu_);
    ConfigPtr config = screen_config();
    if (!config) return std::nullopt;
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config.get(), &count);
    Rotation rotation = 0;
    const int index = XRRConfigCurrentConfiguration(config.get(), &rotation);
    if (index < 0 || index >= count) return std::nullopt;
    return DisplaySize{static_cast<std::uint32_t>(sizes[index].width), static_cast<std::uint32_t>(sizes[index].height)};
  }

  core::Status set_mode(DisplaySize size) override {
    std::lock_guard lock(mu_);
    Display* d = display_.get();
    ConfigPtr config = screen_config();
    if (!config) return core::io_error("the display modes cannot be read");
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config.get(), &count);
    Rotation rotation = 0;
    XRRConfigCurrentConfiguration(config.get(), &rotation);
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::uint32_t>(sizes[i].width) != size.width ||
          static_cast<std::uint32_t>(sizes[i].height) != size.height) {
        continue;
      }
      x11::ErrorCount errors(d);
      const int status = XRRSetScreenConfig(d, config.get(), DefaultRootWindow(d), i, rotation, CurrentTime);
      if (status != 0 || errors.errors() > 0) return core::io_error("XRRSetScreenConfig failed");
      return {};
    }
    return core::invalid_data("no such display mode");
  }

 private:
  // Under mu_.
  ConfigPtr screen_config() {
    Display* d = display_.get();
    if (x11::connection_lost(d)) return nullptr;
    return ConfigPtr(XRRGetScreenInfo(d, DefaultRootWindow(d)));
  }

  std::mutex mu_;
  x11::DisplayPtr display_;  // guarded by mu_
};

}  // namespace

core::Result<std::unique_ptr<DisplayModes>> open_xrandr_display_modes(const std::string& display) {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto d = x11::open_display(display);
  if (!d) return d.error();
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d->get(), &event_base, &error_base)) return core::not_found("the X server has no RANDR");
  return std::unique_ptr<DisplayModes>(std::make_unique<XRandrDisplayModes>(std::move(d).value()));
}

}  // namespace platform
