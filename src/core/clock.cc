#include "core/clock.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <thread>

#include "core/wake_lead.h"

namespace core {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override {
#ifdef __linux__
    // The kernel may stretch every sleep by the thread's timer slack (50 µs unless set) so that
    // wake-ups can be grouped; a loop that sleeps out a 4,166 µs interval would lose 1 % of its
    // rate to it. Set once per thread that sleeps here.
    thread_local const bool precise = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)precise;
#endif
    // The wake-up comes late all the same: short sleeps ask for less by what is usual here.
    thread_local WakeLead lead;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(lead.ask(d));
    lead.learn(d, std::chrono::steady_clock::now() - start);
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                const std::function<bool()>& ready) override {
    return cv.wait_for(lock, d, ready);
  }
};

}  // namespace

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable&, Duration d,
                     const std::function<bool()>& ready) {
  constexpr Duration kStep = std::chrono::milliseconds(1);
  while (!ready()) {
    if (d <= Duration::zero()) return false;
    const Duration step = std::min(d, kStep);
    lock.unlock();
    sleep_for(step);
    lock.lock();
    d -= step;
  }
  return true;
}

Clock& system_clock() {
  // Never destroyed: detached threads (host sessions, relay polls) may still read the time while
  // the process ends and runs its static destructors.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}
std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}
void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += d;
  slept_ += d;
}
void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  wall_ += d;
}
FakeClock::Duration FakeClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::tm local_calendar(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &seconds);
#else
  ::localtime_r(&seconds, &local);
#endif
  return local;
}

std::tm utc_calendar(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &seconds);
#else
  ::gmtime_r(&seconds, &utc);
#endif
  return utc;
}

}  // namespace core
