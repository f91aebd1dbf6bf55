#include "core/worker_pool.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace core {
namespace {

// One run_chunks call. Lives on its caller's stack; the pool forgets it once every chunk has
// been claimed, and the caller returns only after every claimed chunk has ended.
struct Batch {
  const std::function<void(std::size_t)>* chunk = nullptr;
  std::size_t chunks = 0;
  std::size_t claimed = 0;  // guarded by the pool's mutex
  std::size_t ended = 0;    // guarded by the pool's mutex
  std::exception_ptr error;  // the first failure; guarded by the pool's mutex
  std::condition_variable all_ended;
};

// A worker sleeps on a flag of its own, so a call wakes exactly the workers it can use: a
// condition shared by all of them would wake every one, and the woken would then queue on the
// mutex one after the other.
struct Worker {
  std::atomic<int> woken{0};  // an int, which the system's wait on an address takes as it is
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
    thread_local std::vector<Worker*> wake;  // kept across calls: a call allocates nothing
    std::unique_lock lock(mu_);
    add_workers(std::min(chunks, hardware_threads()) - 1);
    queue_.push_back(&batch);
    // The calling thread takes the first claim before it wakes anyone, and claims run from the
    // last chunk down: the last chunk is never longer than the others, and the caller is the
    // one that starts late, after the wake-ups.
    const std::size_t own = claim(batch);
    const std::size_t helpers = std::min(chunks - 1, idle_.size());
    wake.assign(idle_.end() - static_cast<std::ptrdiff_t>(helpers), idle_.end());
    idle_.resize(idle_.size() - helpers);
    lock.unlock();
    for (Worker* w : wake) {
      w->woken.store(1, std::memory_order_release);
      w->woken.notify_one();
    }
    lock.lock();
    run_claimed(batch, own, lock);
    while (batch.claimed < batch.chunks) run_claimed(batch, claim(batch), lock);
    batch.all_ended.wait(lock, [&] { return batch.ended == batch.chunks; });
    if (batch.error) std::rethrow_exception(batch.error);
  }

 private:
  // Grows the pool to `wanted` workers (it never shrinks); called with the lock held. A worker
  // the system refuses is tried again by a later call.
  void add_workers(std::size_t wanted) {
    while (workers_.size() < wanted) {
      auto* w = new Worker;  // lives as long as the process, like its thread
      try {
        std::thread([this, w] { work(*w); }).detach();
      } catch (const std::system_error&) {
        delete w;
        return;  // the calling threads do the work of the workers that are missing
      }
      workers_.push_back(w);
    }
  }

  // Claims the batch's next chunk; called with the lock held while the batch has chunks left.
  std::size_t claim(Batch& batch) {
    const std::size_t i = batch.chunks - 1 - batch.claimed++;
    if (batch.claimed == batch.chunks) {
      // Every chunk is claimed: nobody may find the batch in the queue any more.
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == &batch) {
          queue_.erase(it);
          break;
        }
    }
    return i;
  }

  // Runs a claimed chunk without the lock; called with the lock held.
  void run_claimed(Batch& batch, std::size_t i, std::unique_lock<std::mutex>& lock) {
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

  void work(Worker& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        idle_.push_back(&self);
        lock.unlock();
        self.woken.wait(0, std::memory_order_acquire);
        self.woken.store(0, std::memory_order_relaxed);
        lock.lock();
        continue;
      }
      Batch& batch = *queue_.front();
      run_claimed(batch, claim(batch), lock);
    }
  }

  std::mutex mu_;
  std::deque<Batch*> queue_;     // batches with chunks left to claim; guarded by mu_
  std::vector<Worker*> workers_;  // every worker started; guarded by mu_
  std::vector<Worker*> idle_;     // workers asleep on their flag, none of them woken; guarded by mu_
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
