// Starting threads without letting a failure take the process down: the system may refuse a
// thread (resource limits), and a refusal is an error value for the caller to clean up after.
#pragma once

#include <functional>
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

}  // namespace core
