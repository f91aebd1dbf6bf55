#include "core/thread_start.h"

#include <system_error>
#include <utility>

namespace core {

core::Result<std::thread> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return core::io_error(std::string("could not start a thread: ") + e.what());
  }
}

}  // namespace core
