#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/change_hint.h"

namespace platform {

WakeBell::WakeBell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeBell::ring() {
  if (!fd_) return;
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeBell::clear() {
  if (!fd_) return;
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

bool wait_for_change(const std::vector<int>& fds, WakeBell& bell, std::chrono::microseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  if (bell.fd() >= 0) polled.push_back({bell.fd(), POLLIN, 0});
  const std::int64_t us = timeout.count() > 0 ? timeout.count() : 0;
  const timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  const int n = ::ppoll(polled.data(), polled.size(), &ts, nullptr);
  bell.clear();
  return n > 0;
}

}  // namespace platform
