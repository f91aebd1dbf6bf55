// Time as an injectable dependency, so back-off, time-outs, statistics and schedules can be
// tested with a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

namespace core {

class Clock {
 public:
  // Sleeps are asked in microseconds: a frame loop at 240 frames a second waits 4,166 µs, which
  // whole milliseconds would stretch to 5.
  using Duration = std::chrono::microseconds;
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary start, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for time stamps that are stored or shown.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocks the calling thread for the duration (a fake clock advances instead).
  virtual void sleep_for(Duration d) = 0;
  // With `lock` held on the mutex that guards what `ready` reads: waits until `ready()` holds or
  // `d` has passed, and says whether it holds. Whoever changes what `ready` reads does so under
  // that mutex and then notifies `cv`. The system clock sleeps on `cv` until then; any other clock
  // takes 1 ms steps through sleep_for, asking `ready` between them, so a fake clock's waits end
  // at the step at which another thread's change came.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                        const std::function<bool()>& ready);
};

// The real clocks of the operating system. Safe from any thread.
Clock& system_clock();

// A clock for tests: time moves only when sleep_for or advance is called. Thread-safe.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  // Advances time by d and returns at once.
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Total time that sleep_for calls have asked for.
  Duration slept() const;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};               // guarded by mu_
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};  // guarded by mu_
  Duration slept_{0};                                          // guarded by mu_
};

// Milliseconds since the Unix epoch of a wall-clock time point.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// The calendar fields of `t` in the machine's local time zone (thread-safe on every system).
std::tm local_calendar(std::chrono::system_clock::time_point t);
// The same in UTC.
std::tm utc_calendar(std::chrono::system_clock::time_point t);

}  // namespace core
