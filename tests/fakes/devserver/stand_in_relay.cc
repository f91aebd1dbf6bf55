#include "fakes/devserver/stand_in_relay.h"

#include <thread>
#include <vector>

#include "fakes/devserver/raw_http_server.h"
#include "platform/socket.h"

namespace fakes {
namespace {

constexpr std::size_t kMaxJoinLine = 512;

// Reads the join line byte by byte, so nothing after it is consumed.
std::optional<std::string> read_join_line(int fd) {
  (void)platform::sock::set_timeout(fd, true, std::chrono::seconds(10));
  std::string line;
  char c;
  while (line.size() < kMaxJoinLine) {
    const long n = platform::sock::recv(fd, &c, 1);
    if (n < 0 && platform::sock::interrupted()) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') {
      (void)platform::sock::set_timeout(fd, true, std::nullopt);
      return line;
    }
    line += c;
  }
  return std::nullopt;
}

}  // namespace

void pipe_both_ways(int a, int b) {
  // Each direction is copied on a thread of its own and ends on its own, so the other one keeps
  // copying after a half-close (a viewer's Quit, then the host's Bye).
  auto copy = [](int from, int to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const long n = platform::sock::recv(from, buf.data(), buf.size());
      if (n < 0 && platform::sock::interrupted()) continue;
      if (n <= 0 || !write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    platform::sock::shutdown_sending(to);  // the end reaches the other side
  };
  std::thread b_to_a(copy, b, a);
  copy(a, b);
  b_to_a.join();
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
