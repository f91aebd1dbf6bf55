// Test helper: a machine with only two cores, both busy. While it lives, the threads the test
// starts (and the test's own) run on the first two cores the process may use, beside two threads
// that spin there; the process's earlier place is restored at the end.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sched.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

namespace test_support {

class BusyCores {
 public:
  BusyCores() {
#ifdef _WIN32
    DWORD_PTR system = 0;
    pinned_ = ::GetProcessAffinityMask(::GetCurrentProcess(), &before_, &system) != 0;
    DWORD_PTR two = 0;
    for (int bit = 0, found = 0; bit < 64 && found < 2; ++bit)
      if (before_ & (DWORD_PTR{1} << bit)) {
        two |= DWORD_PTR{1} << bit;
        ++found;
      }
    pinned_ = pinned_ && ::SetProcessAffinityMask(::GetCurrentProcess(), two) != 0;
#else
    // Threads started from here on inherit the calling thread's place.
    pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &two);
        ++found;
      }
    pinned_ = pinned_ && ::sched_setaffinity(0, sizeof two, &two) == 0;
#endif
    for (int i = 0; i < 2; ++i)
      spinners_.emplace_back([this] {
        while (spinning_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    spinning_ = false;
    for (auto& t : spinners_) t.join();
    if (!pinned_) return;
#ifdef _WIN32
    ::SetProcessAffinityMask(::GetCurrentProcess(), before_);
#else
    ::sched_setaffinity(0, sizeof before_, &before_);
#endif
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  // Whether the system let the process be pinned (the spinners run either way).
  bool pinned() const { return pinned_; }

 private:
#ifdef _WIN32
  DWORD_PTR before_ = 0;
#else
  cpu_set_t before_{};
#endif
  bool pinned_ = false;
  std::atomic<bool> spinning_{true};
  std::vector<std::thread> spinners_;
};

}  // namespace test_support
