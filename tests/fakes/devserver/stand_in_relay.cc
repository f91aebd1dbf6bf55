#include "fakes/devserver/stand_in_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "fakes/devserver/raw_http_server.h"

namespace fakes {
namespace {

constexpr std::size_t kMaxJoinLine = 512;

// Reads the join line byte by byte, so nothing after it is consumed.
std::optional<std::string> read_join_line(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char c;
  while (line.size() < kMaxJoinLine) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') {
      timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

}  // namespace

void pipe_both_ways(int a, int b) {
  // fds[i] is read and copied to the other socket; each direction ends on its own, so the other
  // one keeps copying after a half-close (a viewer's Quit, then the host's Bye).
  const int sockets[2] = {a, b};
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[64 * 1024];
  auto end_direction = [&](int i) {
    fds[i].fd = -1;
    ::shutdown(sockets[1 - i], SHUT_WR);  // the end reaches the other side
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(sockets[i], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(sockets[1 - i], std::string_view(buf, static_cast<std::size_t>(n)))) {
        end_direction(i);
      }
    }
  }
}

StandInRelay::StandInRelay(std::uint16_t port) : listener_(port, [this](core::UniqueFd& c) { serve(c); }) {}

StandInRelay::~StandInRelay() { stop(); }

std::string StandInRelay::address() const { return "127.0.0.1:" + std::to_string(port()); }

int StandInRelay::pairs() const {
  std::lock_guard lock(mu_);
  return pairs_;
}

void StandInRelay::stop() {
  cv_.notify_all();
  listener_.stop();
}

void StandInRelay::serve(core::UniqueFd& connection) {
  auto line = read_join_line(connection.get());
  // "QMR1 <ticket> <role>"
  if (!line || !line->starts_with("QMR1 ")) return;
  auto space = line->rfind(' ');
  std::string ticket = line->substr(5, space - 5);
  std::string role = line->substr(space + 1);
  if (ticket.empty() || space <= 5 || (role != "h" && role != "v")) return;

  std::unique_lock lock(mu_);
  auto it = waiting_.find(ticket);
  if (it != waiting_.end() && it->second->role != role[0] && !it->second->taken) {
    Waiting* partner = it->second;
    partner->taken = true;
    waiting_.erase(it);
    ++pairs_;
    lock.unlock();
    pipe_both_ways(connection.get(), partner->fd);
    lock.lock();
    partner->finished = true;
    cv_.notify_all();
    return;
  }
  if (it != waiting_.end()) return;  // a second connection of the same role
  Waiting self{connection.get(), role[0]};
  waiting_[ticket] = &self;
  auto deadline = std::chrono::steady_clock::now() + kPairWait;
  while (!self.finished && !listener_.stopping()) {
    if (!self.taken && std::chrono::steady_clock::now() >= deadline) break;
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!self.taken) waiting_.erase(ticket);
  // When taken, the partner's thread is piping on our descriptor: stay until it finishes.
  while (self.taken && !self.finished) cv_.wait_for(lock, std::chrono::milliseconds(100));
}

}  // namespace fakes
