// Starting threads without letting a failure take the process down: the system may refuse a
// thread (resource limits), and a refusal is an error value for the caller to clean up after.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"

namespace core {

// Starts a thread that runs body; an Io error when the system cannot start one (body is then
// dropped without running).
using ThreadStarter = std::function<core::Result<std::thread>(std::function<void()> body)>;

core::Result<std::thread> start_thread(std::function<void()> body);

// Starts a thread that nobody joins: it runs body and ends. An Io error when the system cannot
// start one (body is then dropped without running).
//
// Every thread the program lets go of starts here. On Windows the thread is the system's own
// (_beginthreadex, its handle closed at once): mingw-w64's std::thread::detach races with the
// new thread's start and end, throwing "No such process" or crashing the new thread, while a
// native thread has nothing to detach.
core::Status start_detached(std::function<void()> body);

// The end of a thread started by start_awaited: whoever holds it may wait for the body to return,
// for a limited time. At the end of the process, a thread that has not ended in time is left to
// the process's end instead of holding it up (a join has no limit).
class ThreadEnd {
 public:
  // True when the body has returned, waiting up to `limit` for it.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  friend core::Result<ThreadEnd> start_awaited(std::function<void()> body);
  struct State;
  explicit ThreadEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts a thread that nobody joins (as start_detached), whose end can be waited for.
core::Result<ThreadEnd> start_awaited(std::function<void()> body);

}  // namespace core
