#include "fakes/devserver/loopback_listener.h"

#include <cstdio>
#include <cstdlib>

#include "core/thread_start.h"
#include "platform/socket.h"

namespace fakes {

LoopbackListener::LoopbackListener(std::uint16_t port, Handler handler, const char* address)
    : handler_(std::move(handler)) {
  listen_fd_.reset(platform::sock::open(AF_INET, SOCK_STREAM, 0));
  if (listen_fd_) platform::sock::prepare_listener(listen_fd_.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (!listen_fd_ || ::inet_pton(AF_INET, address, &addr.sin_addr) != 1 || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_.get(), 64) != 0 ||
      ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback listener");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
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
