#include "core/worker_pool.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace core {
namespace {

// One run_chunks call. Lives on its caller's stack; the pool forgets it once every chunk has
// been claimed, and the caller returns only after every claimed chunk has ended.
struct Batch {
  const std::function<void(std::size_t)>* chunk = nullptr;
  std::size_t chunks = 0;
  std::size_t next = 0;   // the next chunk to claim; guarded by the pool's mutex
  std::size_t ended = 0;  // guarded by the pool's mutex
  std::exception_ptr error;  // the first failure; guarded by the pool's mutex
  std::condition_variable all_ended;
};

class WorkerPool {
 public:
  static WorkerPool& instance() {
    // Never destroyed: workers may still wait on the pool while the process exits.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  void run(std::size_t chunks, const std::function<void(std::size_t)>& chunk) {
    Batch batch;
    batch.chunk = &chunk;
    batch.chunks = chunks;
    std::unique_lock lock(mu_);
    add_workers(std::min(chunks, hardware_threads()) - 1);
    queue_.push_back(&batch);
    if (workers_ > 0) work_.notify_all();
    // The calling thread claims chunks of its own batch like any worker.
    while (batch.next < batch.chunks) run_one(batch, lock);
    batch.all_ended.wait(lock, [&] { return batch.ended == batch.chunks; });
    if (batch.error) std::rethrow_exception(batch.error);
  }

 private:
  // Grows the pool to `wanted` workers (it never shrinks); called with the lock held. A worker
  // the system refuses is tried again by a later call.
  void add_workers(std::size_t wanted) {
    while (workers_ < wanted) {
      if (!core::start_detached([this] { work(); }).ok())
        return;  // the calling threads do the work of the workers that are missing
      ++workers_;
    }
  }

  // Claims the batch's next chunk and runs it without the lock; called with the lock held.
  void run_one(Batch& batch, std::unique_lock<std::mutex>& lock) {
    const std::size_t i = batch.next++;
    if (batch.next == batch.chunks) {
      // Every chunk is claimed: nobody may find the batch in the queue any more.
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == &batch) {
          queue_.erase(it);
          break;
        }
    }
    lock.unlock();
    std::exception_ptr error;
    try {
      (*batch.chunk)(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !batch.error) batch.error = error;
    if (++batch.ended == batch.chunks) batch.all_ended.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      run_one(*queue_.front(), lock);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;  // batches with chunks left to claim; guarded by mu_
  std::size_t workers_ = 0;
};

}  // namespace

std::size_t hardware_threads() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void run_chunks(std::size_t chunks, const std::function<void(std::size_t)>& chunk) {
  if (chunks == 0) return;
  if (chunks == 1) {
    chunk(0);
    return;
  }
  WorkerPool::instance().run(chunks, chunk);
}

}  // namespace core
