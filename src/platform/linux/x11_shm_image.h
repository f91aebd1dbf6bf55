// A shared-memory image (MIT-SHM) attached to an X server: the server copies between it and a
// drawable in one request, with no pixels through the connection. Shared by the screen capture and
// the viewer's window picture. Include after the platform headers, like x11_handles.h.
#pragma once

#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "platform/linux/x11_handles.h"

namespace platform::x11 {

// One image of `visual` and `depth` in a segment only this user may map (mode 0600). The segment is
// removed (IPC_RMID) right after the server attached it, so it disappears with the last detach even
// if the process dies. It keeps its connection open: a picture lent out in one may outlive its
// maker.
class ShmImage {
 public:
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage();

  static core::Result<std::unique_ptr<ShmImage>> create(const std::shared_ptr<Display>& display, Visual* visual,
                                                        int depth, std::uint32_t width, std::uint32_t height);

  XImage* image() const { return image_; }
  const XShmSegmentInfo& segment() const { return info_; }

 private:
  explicit ShmImage(std::shared_ptr<Display> d);

  std::shared_ptr<Display> display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  bool removed_ = false;
};

}  // namespace platform::x11
