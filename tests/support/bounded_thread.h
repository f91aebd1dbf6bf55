// Test helper: a thread that the test waits for with a bound. A thread that has not ended within
// it fails the test program at once, with a message: joining it would wait for ever, and a thread
// left running would outlive the objects of the test that it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace test_support {

class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          std::lock_guard lock(mu_);
          ended_ = true;
          ended_cv_.notify_all();
        }) {}
  ~BoundedThread() { join(); }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // Waits for the thread's end, `limit` at most.
  void join(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mu_);
    if (!ended_cv_.wait_for(lock, limit, [this] { return ended_; })) {
      std::fprintf(stderr, "a thread of the test did not end within %lld s\n", static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
    lock.unlock();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace test_support
