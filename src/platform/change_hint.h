// How a source of screen events tells a loop that sleeps until something changes whether it has
// something new: already (Ready), not yet (Quiet: one of the descriptors it named turns readable
// when it may have), or that it cannot tell without being asked (Unknown: the loop asks it at its
// own pace). And the wait itself, which another thread can end early with a WakeBell.
#pragma once

#include <chrono>
#include <vector>

#include "core/unique_fd.h"

namespace platform {

enum class ChangeHint { Unknown, Quiet, Ready };

// The hint of two sources together: Ready when either is, Unknown when either cannot tell.
inline ChangeHint combine(ChangeHint a, ChangeHint b) {
  if (a == ChangeHint::Ready || b == ChangeHint::Ready) return ChangeHint::Ready;
  if (a == ChangeHint::Unknown || b == ChangeHint::Unknown) return ChangeHint::Unknown;
  return ChangeHint::Quiet;
}

// Rung from any thread; a ring is kept until the waiter has seen it.
class WakeBell {
 public:
  WakeBell();
  void ring();
  // The descriptor that is readable while a ring is kept (-1 when the system gave none).
  int fd() const { return fd_.get(); }
  // Forgets the rings so far.
  void clear();

 private:
  core::UniqueFd fd_;
};

// Waits until one of `fds` has something to read, `bell` rings or `timeout` passes; then clears
// the bell. True when something came before the time-out.
bool wait_for_change(const std::vector<int>& fds, WakeBell& bell, std::chrono::microseconds timeout);

}  // namespace platform
