#include "core/thread_start.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstring>
#endif

namespace core {

core::Result<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return core::io_error(std::string("could not start a thread: ") + e.what());
  }
}

#ifdef _WIN32
namespace {

unsigned __stdcall run_detached(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

core::Status start_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const std::uintptr_t handle = ::_beginthreadex(nullptr, 0, run_detached, owned.get(), 0, nullptr);
  if (handle == 0) return core::io_error(std::string("could not start a thread: ") + std::strerror(errno));
  owned.release();  // the thread owns it now
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}
#else
core::Status start_detached(std::function<void()> body) {
  auto thread = start_thread(std::move(body));
  if (!thread.ok()) return thread.error();
  thread->detach();
  return {};
}
#endif

struct ThreadEnd::State {
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;  // guarded by mu
};

bool ThreadEnd::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, limit, [&] { return state_->done; });
}

core::Result<ThreadEnd> start_awaited(std::function<void()> body) {
  auto state = std::make_shared<ThreadEnd::State>();
  QM_TRY(start_detached([state, body = std::move(body)] {
    body();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->ended.notify_all();
  }));
  return ThreadEnd(std::move(state));
}

}  // namespace core
