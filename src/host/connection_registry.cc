#include "host/connection_registry.h"

#include <algorithm>

namespace host {

ConnectionSlot::ConnectionSlot(std::unique_ptr<engine::Stream> handle, const core::Clock& clock)
    : handle_(std::move(handle)), clock_(clock), last_bytes_(ticks(clock.now())) {}

void ConnectionSlot::bytes_moved() { last_bytes_.store(ticks(clock_.now()), std::memory_order_relaxed); }

void ConnectionSlot::waiting_on_peer(bool waiting) {
  // The wait is counted from its start, not from the last bytes before the thread's own work.
  if (waiting && !waiting_.load(std::memory_order_relaxed)) bytes_moved();
  waiting_.store(waiting, std::memory_order_relaxed);
}

void ConnectionSlot::set_deadline(std::optional<Clock::time_point> deadline) {
  deadline_.store(deadline ? ticks(*deadline) : 0, std::memory_order_relaxed);
}

ConnectionSlot::Clock::duration ConnectionSlot::idle(Clock::time_point now) const {
  if (!waiting_.load(std::memory_order_relaxed)) return Clock::duration::zero();
  return Clock::duration(std::max<std::int64_t>(0, ticks(now) - last_bytes_.load(std::memory_order_relaxed)));
}

bool ConnectionSlot::overdue(Clock::time_point now) const {
  const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
  return deadline != 0 && ticks(now) >= deadline;
}

void ConnectionSlot::cut() { handle_->shutdown(); }

ConnectionRegistry::Admission ConnectionRegistry::admit(std::unique_ptr<engine::Stream> handle) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  Admission admission;
  if (taken_ >= places_) {
    if (when_full_ == WhenFull::Refuse) return {};
    const Clock::time_point now = clock_.now();
    Entry* idlest = nullptr;
    for (Entry& e : entries_) {
      if (!e.holds_place) continue;
      if (!idlest || e.slot->idle(now) > idlest->slot->idle(now)) idlest = &e;
    }
    if (!idlest || idlest->slot->idle(now) < idle_after_) return {};
    idlest->slot->cut();
    idlest->holds_place = false;
    --taken_;
    admission.cut_one = true;
  }
  admission.slot = std::make_shared<ConnectionSlot>(std::move(handle), clock_);
  entries_.push_back(Entry{admission.slot, {}});
  ++taken_;
  return admission;
}

core::Status ConnectionRegistry::run(const std::shared_ptr<ConnectionSlot>& slot, std::function<void()> serve,
                                     const core::ThreadStarter& start_thread) {
  std::lock_guard lock(mu_);
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.slot == slot; });
  if (entry == entries_.end()) return core::invalid_data("not an admitted connection");
  auto thread = start_thread([serve = std::move(serve), ended = entry->ended, tell = ended_] {
    serve();
    ended->store(true);
    if (tell) tell();
  });
  if (!thread.ok()) {
    if (entry->holds_place) --taken_;
    entries_.erase(entry);
    return thread.error();
  }
  entry->thread = std::move(*thread);
  return {};
}

void ConnectionRegistry::release(const std::shared_ptr<ConnectionSlot>& slot) {
  std::lock_guard lock(mu_);
  auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.slot == slot; });
  if (entry == entries_.end() || entry->thread.joinable()) return;
  if (entry->holds_place) --taken_;
  entries_.erase(entry);
}

void ConnectionRegistry::join_ended(std::vector<std::thread>& to_join) {
  std::erase_if(entries_, [&](Entry& e) {
    if (!e.ended->load()) return false;
    if (e.holds_place) --taken_;
    to_join.push_back(std::move(e.thread));
    return true;
  });
}

void ConnectionRegistry::tick(Clock::time_point now) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.holds_place && e.slot->overdue(now)) {
        e.slot->cut();
        e.slot->set_deadline(std::nullopt);
      }
    }
    join_ended(to_join);
  }
  for (std::thread& t : to_join)
    if (t.joinable()) t.join();  // it has returned from its work: this is its last instant
}

void ConnectionRegistry::stop() {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Entry& e : entries_) {
      e.slot->cut();
      to_join.push_back(std::move(e.thread));
    }
    entries_.clear();
    taken_ = 0;
  }
  for (std::thread& t : to_join)
    if (t.joinable()) t.join();
}

std::uint32_t ConnectionRegistry::count() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::uint32_t ConnectionRegistry::idle_count(Clock::time_point now) const {
  if (when_full_ != WhenFull::CutIdle) return 0;
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.holds_place && e.slot->idle(now) >= idle_after_;
  }));
}

}  // namespace host
