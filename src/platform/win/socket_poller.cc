#include "platform/socket_poller.h"

#include <unordered_map>

#include "platform/socket.h"

namespace platform {
namespace {

// WSAPoll over an array that keeps one entry per watched socket (removal moves the last entry
// into the hole). The wake-up is a loopback UDP socket connected to itself: a byte sent to it
// makes it readable.
class WsaPoller final : public SocketPoller {
 public:
  explicit WsaPoller(core::UniqueFd wake) : wake_(std::move(wake)) {
    fds_.push_back(WSAPOLLFD{static_cast<SOCKET>(wake_.get()), POLLRDNORM, 0});
    tokens_.push_back(0);
  }

  core::Status watch(int fd, std::uint64_t token) override {
    if (index_.count(fd)) return core::invalid_data("socket watched twice");
    index_[fd] = fds_.size();
    fds_.push_back(WSAPOLLFD{static_cast<SOCKET>(fd), POLLRDNORM, 0});
    tokens_.push_back(token);
    return {};
  }
  void forget(int fd) override {
    auto it = index_.find(fd);
    if (it == index_.end()) return;
    const std::size_t at = it->second;
    index_.erase(it);
    const std::size_t last = fds_.size() - 1;
    if (at != last) {
      fds_[at] = fds_[last];
      tokens_[at] = tokens_[last];
      index_[static_cast<int>(fds_[at].fd)] = at;
    }
    fds_.pop_back();
    tokens_.pop_back();
  }
  void wake() override {
    const char byte = 1;
    (void)::send(static_cast<SOCKET>(wake_.get()), &byte, 1, 0);
  }
  core::Status wait(std::chrono::milliseconds timeout, std::vector<Event>& ready) override {
    ready.clear();
    for (auto& entry : fds_) entry.revents = 0;
    const int n = ::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), static_cast<INT>(timeout.count()));
    if (n == SOCKET_ERROR) return sock::last_error("WSAPoll");
    if (n == 0) return {};
    if (fds_[0].revents != 0) {
      char drain[64];
      while (::recv(static_cast<SOCKET>(wake_.get()), drain, sizeof drain, 0) > 0) {
      }
    }
    for (std::size_t i = 1; i < fds_.size(); ++i)
      if (fds_[i].revents != 0) ready.push_back(Event{tokens_[i]});
    return {};
  }

 private:
  core::UniqueFd wake_;
  std::vector<WSAPOLLFD> fds_;  // [0] is the wake-up
  std::vector<std::uint64_t> tokens_;
  std::unordered_map<int, std::size_t> index_;
};

}  // namespace

core::Result<std::unique_ptr<SocketPoller>> SocketPoller::create() {
  core::UniqueFd wake(sock::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!wake) return sock::last_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(static_cast<SOCKET>(wake.get()), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(static_cast<SOCKET>(wake.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(static_cast<SOCKET>(wake.get()), reinterpret_cast<sockaddr*>(&address), length) != 0)
    return sock::last_error("wake-up socket");
  QM_TRY(sock::set_blocking(wake.get(), false));
  return std::unique_ptr<SocketPoller>(new WsaPoller(std::move(wake)));
}

}  // namespace platform
