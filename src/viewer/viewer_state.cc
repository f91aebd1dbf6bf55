#include "viewer/viewer_state.h"

namespace viewer {

namespace {

// One pass: the pending tiles taken under the lock, decoded without it, placed under it again.
void decode_pending_tiles(SharedScreen& shared) {
  engine::PendingDecode work;
  {
    std::lock_guard lock(shared.mu);
    if (shared.screen.pending.empty()) return;
    work = engine::take_pending(shared.screen);
  }
  engine::decode_pending(work, core::system_clock());
  std::lock_guard lock(shared.mu);
  engine::place_pending(shared.screen, work);
}

}  // namespace

DecodeThread::DecodeThread(SharedScreen& shared) : shared_(shared), thread_([this] { run(); }) {}

DecodeThread::~DecodeThread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t DecodeThread::start() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = ++asked_;
  }
  changed_.notify_all();
  return ticket;
}

void DecodeThread::wait(std::optional<std::uint64_t> ticket) {
  std::unique_lock lock(mu_);
  const std::uint64_t until = ticket.value_or(asked_);
  changed_.wait(lock, [&] { return done_ >= until || stop_; });
}

void DecodeThread::release_buffer() {
  std::unique_lock lock(mu_);
  release_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !release_ || stop_; });
}

std::size_t DecodeThread::buffer_capacity() {
  std::lock_guard lock(mu_);
  return capacity_;
}

void DecodeThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return asked_ > done_ || release_ || stop_; });
    if (stop_) break;
    if (asked_ > done_) {
      // Every pass asked for so far is this one: it takes all that is pending now.
      const std::uint64_t target = asked_;
      lock.unlock();
      decode_pending_tiles(shared_);
      lock.lock();
      done_ = target;
      capacity_ = engine::decode_buffer_capacity();
    } else {
      lock.unlock();
      engine::release_decode_buffer();
      lock.lock();
      release_ = false;
      capacity_ = 0;
    }
    changed_.notify_all();
  }
  lock.unlock();
  engine::release_decode_buffer();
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
