#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace core {
namespace {

// Several callers at once, each with more chunks than there are workers: every chunk of every
// call runs exactly once, and a call returns only after all of its own chunks have ended.
TEST(WorkerPool, EveryChunkRunsOnceBeforeItsCallReturns) {
  constexpr int kCallers = 6;
  constexpr int kCalls = 40;
  constexpr std::size_t kChunks = 23;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        std::vector<std::atomic<int>> runs(kChunks);
        run_chunks(kChunks, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (const auto& r : runs)
          if (r.load() != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, OneChunkRunsOnTheCallingThreadAndFailuresReachTheCaller) {
  std::thread::id ran_on;
  run_chunks(1, [&](std::size_t) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  run_chunks(0, [](std::size_t) { FAIL() << "no chunk to run"; });

  // The exception comes out only after the other chunks have ended.
  std::atomic<int> ended{0};
  EXPECT_THROW(run_chunks(8,
                          [&](std::size_t i) {
                            if (i == 3) throw std::runtime_error("chunk 3");
                            ended.fetch_add(1);
                          }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 7);
}

}  // namespace
}  // namespace core
