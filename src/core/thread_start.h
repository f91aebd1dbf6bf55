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

}  // namespace core
