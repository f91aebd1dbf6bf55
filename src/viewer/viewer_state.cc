#include "viewer/viewer_state.h"

namespace viewer {

void PictureDecoder::decode_now() {
  std::lock_guard pass(mu_);
  engine::PendingDecode work;
  {
    std::lock_guard lock(shared_.mu);
    if (shared_.screen.pending.empty()) return;
    work = engine::take_pending(shared_.screen);
  }
  // The picture is this pass's alone: it changes only under the hold, which the pass keeps.
  engine::decode_pending_in_place(shared_.screen, work, core::system_clock(), buffer_);
  std::lock_guard lock(shared_.mu);
  engine::place_pending(shared_.screen, work);
}

void PictureDecoder::release_buffer() {
  std::lock_guard pass(mu_);
  buffer_.release();
}

std::size_t PictureDecoder::buffer_capacity() {
  std::lock_guard pass(mu_);
  return buffer_.capacity();
}

bool SenderSlot::send(engine::ViewerMessage message) const {
  std::lock_guard lock(mu_);
  return sender_ && sender_->send(std::move(message));
}

void SenderSlot::fill(ViewerSender sender) {
  std::lock_guard lock(mu_);
  sender_.reset();
  sender_.emplace(std::move(sender));
}

void SenderSlot::clear() {
  std::lock_guard lock(mu_);
  sender_.reset();
}

bool SenderSlot::filled() const {
  std::lock_guard lock(mu_);
  return sender_.has_value();
}

void ContextSlot::set(std::shared_ptr<Repainter> repainter) {
  std::lock_guard lock(mu_);
  repainter_ = std::move(repainter);
}

void ContextSlot::clear() {
  std::lock_guard lock(mu_);
  repainter_.reset();
}

void wake_ui(ContextSlot& slot) {
  std::lock_guard lock(slot.mu_);
  if (slot.repainter_) slot.repainter_->request_repaint();
}

ViewerState make_viewer_state(std::string_view host_name, Resolution requested) {
  return ViewerState{std::make_shared<SharedScreen>(),
                     std::make_shared<SenderSlot>(),
                     std::make_shared<ContextSlot>(),
                     std::make_shared<TitleSlot>(std::string(host_name) + " — 연결 중…"),
                     std::make_shared<StatusSlot>(),
                     std::make_shared<StopFlag>(false),
                     std::make_shared<ResolutionSlot>(requested)};
}

}  // namespace viewer
