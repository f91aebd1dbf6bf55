#include "viewer/viewer_state.h"

namespace viewer {

void decode_pending_tiles(SharedScreen& shared, const core::Clock& clock) {
  engine::PendingDecode work;
  {
    std::lock_guard lock(shared.mu);
    if (shared.screen.pending.empty()) return;
    work = engine::take_pending(shared.screen);
  }
  engine::decode_pending(work, clock);
  std::lock_guard lock(shared.mu);
  engine::place_pending(shared.screen, work);
}

DecodeThread::DecodeThread(std::shared_ptr<SharedScreen> shared, const core::Clock& clock)
    : shared_(std::move(shared)), clock_(clock), thread_([this] { run(); }) {}

DecodeThread::~DecodeThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DecodeThread::start() {
  {
    std::lock_guard lock(mu_);
    asked_ = busy_ = true;
  }
  changed_.notify_all();
}

void DecodeThread::wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !busy_; });
}

void DecodeThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return asked_ || stop_; });
    if (stop_) return;
    asked_ = false;
    lock.unlock();
    decode_pending_tiles(*shared_, clock_);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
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
