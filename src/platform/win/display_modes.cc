#include "platform/display_modes.h"

#include <algorithm>

#include "platform/win/win_util.h"

namespace platform {
namespace {

// The primary display's modes at its current colour depth.
class WinDisplayModes : public DisplayModes {
 public:
  std::vector<DisplaySize> modes() override {
    std::vector<DisplaySize> sizes;
    const DWORD depth = current_depth();
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    for (DWORD i = 0; ::EnumDisplaySettingsW(nullptr, i, &mode); ++i)
      if (depth == 0 || mode.dmBitsPerPel == depth) sizes.push_back(DisplaySize{mode.dmPelsWidth, mode.dmPelsHeight});
    return sorted_modes(std::move(sizes));
  }

  std::optional<DisplaySize> current() override {
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (!::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return std::nullopt;
    return DisplaySize{mode.dmPelsWidth, mode.dmPelsHeight};
  }

  core::Status set_mode(DisplaySize size) override {
    const auto offered = modes();
    if (std::find(offered.begin(), offered.end(), size) == offered.end())
      return core::invalid_input("the display offers no mode of " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height));
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    mode.dmPelsWidth = size.width;
    mode.dmPelsHeight = size.height;
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT;
    const LONG rc = ::ChangeDisplaySettingsExW(nullptr, &mode, nullptr, 0, nullptr);
    if (rc != DISP_CHANGE_SUCCESSFUL) return core::io_error("ChangeDisplaySettingsEx failed (" + std::to_string(rc) + ")");
    return {};
  }

 private:
  static DWORD current_depth() {
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    return ::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) ? mode.dmBitsPerPel : 0;
  }
};

}  // namespace

core::Result<std::unique_ptr<DisplayModes>> open_win_display_modes() {
  return std::unique_ptr<DisplayModes>(std::make_unique<WinDisplayModes>());
}

}  // namespace platform
