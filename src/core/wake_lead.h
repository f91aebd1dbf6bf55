// How much earlier than asked a thread should wake so that its short sleeps end on time: the
// system wakes a sleeping thread some tens of microseconds late (more on a busy machine), which a
// loop sleeping out a 4,166 µs interval would add to every pass.
#pragma once

#include <algorithm>
#include <chrono>

namespace core {

class WakeLead {
 public:
  using Duration = std::chrono::nanoseconds;
  // Sleeps longer than this are taken as asked: only a loop's short waits need the precision.
  static constexpr Duration kLongest = std::chrono::milliseconds(20);
  // The lead never exceeds this, nor an eighth of the sleep.
  static constexpr Duration kMost = std::chrono::microseconds(200);
  // Each sleep moves the lead by this much towards the median lateness.
  static constexpr Duration kStep = std::chrono::microseconds(2);

  // What to ask the system for instead of `wanted`.
  Duration ask(Duration wanted) const {
    if (wanted > kLongest) return wanted;
    return wanted - std::min(lead_, wanted / 8);
  }

  // After a sleep of `wanted` that took `took`: one step later when it ended late, one step earlier
  // when it ended early, so the lead settles where half the wake-ups come late. A median, not a
  // mean: one wake-up delayed by a busy machine moves it by a step only.
  void learn(Duration wanted, Duration took) {
    if (wanted > kLongest) return;
    lead_ = std::clamp(took > wanted ? lead_ + kStep : lead_ - kStep, Duration::zero(), kMost);
  }

  Duration lead() const { return lead_; }

 private:
  Duration lead_{0};
};

}  // namespace core
