#include "platform/window_picture.h"

namespace platform {

core::Result<std::unique_ptr<WindowPicture>> open_window_picture(void*, std::uint64_t) {
  return core::unsupported("an OpenGL window takes its pixels only through OpenGL here");
}

}  // namespace platform
