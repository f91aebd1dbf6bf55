// Benchmark helper: runs a scope on fewer CPUs.
#pragma once

#include <sched.h>

// Pins the calling thread (and so the codec's workers) to the first n CPUs; 0 means all.
class CpuLimit {
 public:
  explicit CpuLimit(int n) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (n <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~CpuLimit() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};
