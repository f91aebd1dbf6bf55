#include "platform/socket_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace platform {
namespace {

// The wake-up's eventfd carries this token; callers' tokens are below it.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

class EpollPoller final : public SocketPoller {
 public:
  EpollPoller(core::UniqueFd epoll, core::UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

  core::Status watch(int fd, std::uint64_t token) override {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return core::errno_error(errno);
    return {};
  }
  void forget(int fd) override { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }
  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  core::Status wait(std::chrono::milliseconds timeout, std::vector<Event>& ready) override {
    ready.clear();
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_.get(), events, 256, static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) return {};
      return core::errno_error(errno);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeToken) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      ready.push_back(Event{events[i].data.u64});
    }
    return {};
  }

 private:
  core::UniqueFd epoll_;
  core::UniqueFd wake_;
};

}  // namespace

core::Result<std::unique_ptr<SocketPoller>> SocketPoller::create() {
  core::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return core::errno_error(errno);
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return core::errno_error(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return core::errno_error(errno);
  return std::unique_ptr<SocketPoller>(new EpollPoller(std::move(epoll), std::move(wake)));
}

}  // namespace platform
