// Test helper: a clock that runs a whole number of times faster than the system's. Handed to code
// whose rules are minutes long (a time-out, an idle time), it lets them play out in seconds while
// bytes move in real time, the rates scaled by the same factor: every wait that is a number of bytes
// at a rate keeps its proportion to the rules. What the code does in real steps (a poll's period)
// grows by the factor as the code sees it.
#pragma once

#include <chrono>
#include <thread>

#include "core/clock.h"

namespace test_support {

class FastClock final : public core::Clock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  std::chrono::steady_clock::time_point now() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * factor_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now() - start_);
  }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d / factor_); }
  // The real time in which `d` passes on this clock.
  template <typename Rep, typename Period>
  std::chrono::steady_clock::duration real(std::chrono::duration<Rep, Period> d) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d) / factor_;
  }
  int factor() const { return factor_; }

 private:
  const int factor_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
};

}  // namespace test_support
