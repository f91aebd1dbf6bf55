#include "fakes/devserver/loopback_listener.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/thread_start.h"
#include "platform/socket.h"

namespace fakes {

std::pair<core::UniqueFd, std::uint16_t> listen_on(const char* address, std::uint16_t port, int backlog, const char* who) {
  core::UniqueFd fd(platform::sock::open(AF_INET, SOCK_STREAM, 0));
  if (fd) platform::sock::prepare_listener(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (!fd || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror(who);
    std::abort();
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

LoopbackListener::LoopbackListener(std::uint16_t port, Handler handler, const char* address)
    : handler_(std::move(handler)) {
  std::tie(listen_fd_, port_) = listen_on(address, port, 64, "loopback listener");
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::accept_loop() {
  for (;;) {
    // A short wait at a time, so that stop() is seen on systems where closing the listener does
    // not wake an accept (Winsock).
    if (!platform::sock::wait_ready(listen_fd_.get(), false, std::chrono::milliseconds(100))) {
      if (stopping_) return;
      continue;
    }
    int fd = platform::sock::accept(listen_fd_.get());
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        core::UniqueFd closed(fd);
        return;
      }
      std::erase_if(serving_, [&](const std::shared_ptr<Serving>& s) {
        if (!s->ended) return false;
        ended.push_back(std::move(s->thread));
        return true;
      });
      auto serving = std::make_shared<Serving>();
      auto thread = core::start_thread([this, fd, serving] {
        core::UniqueFd connection(fd);
        handler_(connection);
        std::lock_guard lock(mu_);
        open_.erase(fd);  // closed below, after the lock, by UniqueFd
        serving->ended = true;
      });
      if (!thread.ok()) {
        core::UniqueFd refused(fd);
      } else {
        open_.insert(fd);
        serving->thread = std::move(*thread);
        serving_.push_back(std::move(serving));
      }
    }
    for (std::thread& t : ended) t.join();
  }
}

void LoopbackListener::stop() {
  if (stopping_.exchange(true)) return;
  platform::sock::shutdown(listen_fd_.get());
  accept_thread_.join();
  std::vector<std::shared_ptr<Serving>> serving;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) platform::sock::shutdown(fd);
    serving.swap(serving_);
  }
  for (auto& s : serving) s->thread.join();
}

}  // namespace fakes
