// An unbounded multi-producer channel. The channel is closed for the receiver once every Sender
// is gone; recv then returns nothing after the queue is drained. Senders notice that the
// Receiver is gone through send's false result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <utility>

namespace core {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;       // guarded by mu
  int senders = 0;           // guarded by mu
  bool receiver_alive = true;  // guarded by mu
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->cv.notify_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // Waits for a value; nothing once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }
  // Waits for a value; nothing once the queue is empty and every sender is gone, or once `stop` is
  // requested. A thread that waits here sleeps until one of these happens.
  std::optional<T> recv(std::stop_token stop) {
    // Made before the lock is taken: a stop already requested runs the callback at once, here.
    std::stop_callback wake(stop, [s = s_.get()] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0 || stop.stop_requested(); });
    if (stop.stop_requested()) return std::nullopt;
    return pop_locked();
  }
  // Waits at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }
  // Never waits.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop_locked();
  }
  // True once every sender is gone (values may still be queued).
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace core
