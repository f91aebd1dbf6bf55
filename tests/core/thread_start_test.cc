#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

// Many short threads let go of at once from several threads, with the cores kept busy: each runs
// exactly once and nothing ends the process. (mingw-w64's std::thread::detach fails this under
// Wine on two busy cores: it throws "No such process" or the new thread crashes.)
TEST(ThreadStart, ManyShortDetachedThreadsEachRunOnce) {
  constexpr int kStarters = 8;
  constexpr int kEach = 500;
  std::atomic<bool> busy{true};
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i)
    loops.emplace_back([&busy] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  std::atomic<int> ran{0}, refused{0};
  std::mutex why_mu;
  std::string why;  // the first refusal's reason
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (auto started = start_detached([&ran] { ran.fetch_add(1); }); !started.ok()) {
          std::lock_guard lock(why_mu);
          if (refused.fetch_add(1) == 0) why = started.error().message;
        }
    });
  }
  for (auto& t : starters) t.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ran.load() + refused.load() < kStarters * kEach && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  busy = false;
  for (auto& t : loops) t.join();
  EXPECT_EQ(refused.load(), 0) << why;
  EXPECT_EQ(ran.load(), kStarters * kEach);
}

// The end of a thread is waited for with a limit: a body that does not return leaves the waiter
// free when the limit passes, and one that has returned is seen at once, by every holder.
TEST(ThreadStart, AThreadsEndIsWaitedForWithALimit) {
  std::mutex gate;
  std::unique_lock held(gate);
  auto end = start_awaited([&gate] { std::lock_guard pass(gate); });
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_FALSE(end->wait_for(std::chrono::milliseconds(20)));
  held.unlock();
  EXPECT_TRUE(end->wait_for(std::chrono::seconds(60)));
  const ThreadEnd copy = *end;
  EXPECT_TRUE(copy.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace core
