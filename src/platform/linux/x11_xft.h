// Shared by the X11 sources that draw text: RAII types for Xft's handles and the font they ask
// for. Include before x11_handles.h (or x11_connection.h), whose #undef of Status Xft's headers
// cannot do without; it includes x11_handles.h itself.
#pragma once

#include <X11/Xft/Xft.h>

#include <memory>

#include "platform/linux/x11_handles.h"

namespace platform::x11 {

// Debian's NanumGothic (fonts-nanum) has Hangul; fontconfig's sans-serif stands in without it.
inline constexpr char kTextFont[] = "NanumGothic,sans-serif-11";

struct XftFontCloser {
  Display* display;
  void operator()(XftFont* f) const { XftFontClose(display, f); }
};
using XftFontPtr = std::unique_ptr<XftFont, XftFontCloser>;

struct XftDrawDeleter {
  void operator()(XftDraw* d) const { XftDrawDestroy(d); }
};
using XftDrawPtr = std::unique_ptr<XftDraw, XftDrawDeleter>;

}  // namespace platform::x11
