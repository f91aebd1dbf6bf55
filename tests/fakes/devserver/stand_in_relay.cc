#include "fakes/devserver/stand_in_relay.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "core/thread_start.h"
#include "fakes/devserver/loopback_listener.h"
#include "fakes/devserver/raw_http_server.h"
#include "platform/socket.h"
#include "platform/socket_poller.h"

namespace fakes {
namespace {

namespace sock = platform::sock;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxJoinLine = 512;
constexpr std::uint64_t kListenerToken = 0;
// Deadlines are looked at this often.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

void pipe_both_ways(int a, int b) {
  // Each direction is copied on a thread of its own and ends on its own, so the other one keeps
  // copying after a half-close (a viewer's Quit, then the host's Bye).
  auto copy = [](int from, int to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const long n = sock::recv(from, buf.data(), buf.size());
      if (n < 0 && sock::interrupted()) continue;
      if (n <= 0 || !write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    sock::shutdown_sending(to);  // the end reaches the other side
  };
  auto other = core::start_thread([&copy, a, b] { copy(b, a); });
  if (!other.ok()) {
    sock::shutdown(a);
    sock::shutdown(b);
    return;
  }
  copy(a, b);
  other->join();
}

StandInRelay::StandInRelay(std::uint16_t port) {
  // A deep backlog: a flood of joins waits in it rather than in the peers' SYN retries.
  std::tie(listener_, port_) = listen_on("127.0.0.1", port, 4096, "stand-in relay");
  auto poller = platform::SocketPoller::create();
  if (!poller.ok() || !sock::set_blocking(listener_.get(), false).ok() ||
      !(*poller)->watch(listener_.get(), kListenerToken).ok()) {
    std::perror("stand-in relay");
    std::abort();
  }
  poller_ = std::move(*poller);
  thread_ = std::thread([this] { run(); });
}

StandInRelay::~StandInRelay() { stop(); }

std::string StandInRelay::address() const { return "127.0.0.1:" + std::to_string(port()); }

int StandInRelay::pairs() const {
  std::lock_guard lock(mu_);
  return pairs_;
}

int StandInRelay::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t StandInRelay::unpaired() const {
  std::lock_guard lock(mu_);
  return unpaired_;
}

void StandInRelay::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  poller_->wake();
  thread_.join();
  std::vector<Pair> piping;
  {
    std::lock_guard lock(mu_);
    for (Pair& p : piping_) {
      if (*p.ended) continue;  // its descriptors may be closed and their numbers taken again
      sock::shutdown(p.a);
      sock::shutdown(p.b);
    }
    piping.swap(piping_);
  }
  for (Pair& p : piping) p.thread.join();
}

void StandInRelay::run() {
  std::vector<platform::SocketPoller::Event> ready;
  Clock::time_point next_tick = Clock::now() + kTick;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      unpaired_ = joining_.size();
    }
    (void)poller_->wait(kTick, ready);
    for (const auto& event : ready) {
      if (event.token == kListenerToken) accept_some();
      else read(event.token);
    }
    if (const Clock::time_point now = Clock::now(); now >= next_tick) {
      expire(now);
      next_tick = now + kTick;
      // The pairs that ended are joined here.
      std::vector<std::thread> ended;
      {
        std::lock_guard lock(mu_);
        std::erase_if(piping_, [&](Pair& p) {
          if (!*p.ended) return false;
          ended.push_back(std::move(p.thread));
          return true;
        });
      }
      for (std::thread& t : ended) t.join();
    }
  }
  for (auto& [token, joining] : joining_) poller_->forget(joining.fd.get());
  joining_.clear();
  poller_->forget(listener_.get());
  listener_.reset();
}

void StandInRelay::accept_some() {
  for (int i = 0; i < 256; ++i) {
    const int fd = sock::accept(listener_.get());
    if (fd < 0) return;
    core::UniqueFd connection(fd);
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    const std::uint64_t token = next_token_++;
    if (!sock::set_blocking(fd, false).ok() || !poller_->watch(fd, token).ok()) continue;
    Joining& joining = joining_[token];
    joining.fd = std::move(connection);
    set_deadline(token, joining, Clock::now() + kJoinLineWait);
  }
}

void StandInRelay::set_deadline(std::uint64_t token, Joining& joining, Clock::time_point deadline) {
  deadlines_.erase({joining.deadline, token});
  joining.deadline = deadline;
  deadlines_.insert({deadline, token});
}

void StandInRelay::close(std::uint64_t token) {
  auto it = joining_.find(token);
  if (it == joining_.end()) return;
  Joining& joining = it->second;
  if (joining.watched) poller_->forget(joining.fd.get());
  deadlines_.erase({joining.deadline, token});
  if (joining.role != 0) {
    auto waiting = waiting_.find(joining.ticket);
    if (waiting != waiting_.end() && waiting->second == token) waiting_.erase(waiting);
  }
  joining_.erase(it);  // closes the connection
}

void StandInRelay::read(std::uint64_t token) {
  auto it = joining_.find(token);
  if (it == joining_.end()) return;
  Joining& joining = it->second;
  char buf[4096];
  const long n = sock::recv(joining.fd.get(), buf, sizeof buf);
  if (n < 0 && (sock::would_block() || sock::interrupted())) return;
  if (n <= 0) {
    close(token);  // hung up (or failed) before its partner came
    return;
  }
  std::string_view bytes(buf, static_cast<std::size_t>(n));
  if (joining.role != 0) {
    joining.early.append(bytes);
    if (joining.early.size() >= kEarlyBytes) {
      // Enough kept for the partner: the rest stays in the socket until the pair is piped.
      poller_->forget(joining.fd.get());
      joining.watched = false;
    }
    return;
  }
  const std::size_t end = bytes.find('\n');
  joining.line.append(bytes.substr(0, end));
  if (end == std::string_view::npos) {
    if (joining.line.size() > kMaxJoinLine) close(token);
    return;
  }
  joining.early.assign(bytes.substr(end + 1));
  // "QMR1 <ticket> <role>"
  const std::string& line = joining.line;
  const auto space = line.rfind(' ');
  if (line.size() > kMaxJoinLine || !line.starts_with("QMR1 ") || space <= 5) {
    close(token);
    return;
  }
  std::string ticket = line.substr(5, space - 5);
  const std::string role = line.substr(space + 1);
  if (ticket.empty() || (role != "h" && role != "v")) {
    close(token);
    return;
  }
  auto waiting = waiting_.find(ticket);
  if (waiting != waiting_.end()) {
    if (joining_.at(waiting->second).role != role[0]) pair(waiting->second, token);
    else close(token);  // a second connection of the same role
    return;
  }
  joining.ticket = std::move(ticket);
  joining.role = role[0];
  waiting_.emplace(joining.ticket, token);
  set_deadline(token, joining, Clock::now() + kPairWait);
}

void StandInRelay::pair(std::uint64_t waiting, std::uint64_t newcomer) {
  Joining& first = joining_.at(waiting);
  Joining& second = joining_.at(newcomer);
  for (Joining* j : {&first, &second}) {
    if (j->watched) poller_->forget(j->fd.get());
    j->watched = false;
    (void)sock::set_blocking(j->fd.get(), true);
  }
  auto a = std::make_shared<core::UniqueFd>(std::move(first.fd));
  auto b = std::make_shared<core::UniqueFd>(std::move(second.fd));
  auto early_a = std::move(first.early), early_b = std::move(second.early);
  close(waiting);
  close(newcomer);
  auto ended = std::make_shared<bool>(false);
  std::lock_guard lock(mu_);
  auto thread = core::start_thread([this, a, b, early_a = std::move(early_a), early_b = std::move(early_b), ended] {
    // What each side sent while it waited goes to the other first.
    if (write_all(b->get(), early_a) && write_all(a->get(), early_b)) pipe_both_ways(a->get(), b->get());
    std::lock_guard lock(mu_);
    *ended = true;
  });
  if (!thread.ok()) return;  // both closed as they go
  ++pairs_;
  piping_.push_back(Pair{std::move(*thread), ended, a->get(), b->get()});
}

void StandInRelay::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) close(deadlines_.begin()->second);
}

}  // namespace fakes
