#include "core/result.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_shm_image.h"

namespace platform::x11 {

ShmImage::ShmImage(std::shared_ptr<Display> d) : display_(std::move(d)) {
  info_.shmid = -1;
  info_.shmaddr = nullptr;
}

ShmImage::~ShmImage() {
  if (attached_) {
    XShmDetach(display_.get(), &info_);
    if (!connection_lost(display_.get())) XSync(display_.get(), False);
  }
  if (image_) {
    image_->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(image_);
  }
  if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
}

core::Result<std::unique_ptr<ShmImage>> ShmImage::create(const std::shared_ptr<Display>& display, Visual* visual,
                                                         int depth, std::uint32_t width, std::uint32_t height) {
  Display* d = display.get();
  std::unique_ptr<ShmImage> s(new ShmImage(display));
  s->image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &s->info_, width, height);
  if (!s->image_) return core::io_error("XShmCreateImage failed");
  const std::size_t bytes = static_cast<std::size_t>(s->image_->bytes_per_line) * height;
  s->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (s->info_.shmid < 0) return core::errno_error(errno, "shmget");
  s->info_.shmaddr = static_cast<char*>(shmat(s->info_.shmid, nullptr, 0));
  if (s->info_.shmaddr == reinterpret_cast<char*>(-1)) return core::errno_error(errno, "shmat");
  s->image_->data = s->info_.shmaddr;
  s->info_.readOnly = False;
  ErrorCount errors(d);
  if (!XShmAttach(d, &s->info_) || errors.errors() > 0) return core::io_error("XShmAttach failed");
  s->attached_ = true;
  shmctl(s->info_.shmid, IPC_RMID, nullptr);
  s->removed_ = true;
  return s;
}

}  // namespace platform::x11
