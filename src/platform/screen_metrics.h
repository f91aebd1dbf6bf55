// What a window placed on the desktop needs to know of the screen: its size in pixels and its
// dots per inch (the desktop's text scale).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace platform {

struct ScreenMetrics {
  int width = 0;   // pixels of the default screen
  int height = 0;
  int dpi = 96;    // the desktop's Xft.dpi setting, 96 when it has none
};

// The metrics of DISPLAY's default screen; an error when no display can be opened.
core::Result<ScreenMetrics> read_screen_metrics();

// The whole-number Xft.dpi value of a resource-manager text ("Xft.dpi:\t144"), if it has one.
std::optional<int> xft_dpi(std::string_view resources);

// The states of the two Korean input-method keys, read from the keyboard as it is now.
struct ImeKeys {
  bool hangul = false;
  bool hanja = false;
};

// One connection to DISPLAY's keyboard, used on one thread.
class ImeKeyReader {
 public:
  virtual ~ImeKeyReader() = default;
  // Both released when the keyboard map has no such key.
  virtual ImeKeys read() = 0;
};

core::Result<std::unique_ptr<ImeKeyReader>> open_ime_key_reader();

}  // namespace platform
