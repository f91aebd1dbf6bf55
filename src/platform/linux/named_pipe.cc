#include "platform/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/local_socket.h"

namespace platform::pipe {
namespace {

// CallNamedPipe's NMPWAIT_USE_DEFAULT_WAIT: the pipe's default time-out, 50 ms.
constexpr std::chrono::milliseconds kDefaultWait{50};

std::filesystem::path lock_path(const std::filesystem::path& dir) { return dir / (std::string(kPipeName) + ".lock"); }

struct flock whole_file(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// Whether a server holds the name (an open-file-description lock, so asking takes nothing).
bool server_present(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(lock_path(dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  auto l = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

}  // namespace

std::filesystem::path pipe_address(const std::filesystem::path& dir) { return dir / std::string(kPipeName); }

std::filesystem::path pipe_dir() {
  if (auto dir = env_text("QUILLMERE_PIPE_DIR"); dir && !dir->empty()) return *dir;
  return "/run/quillmere";
}

WinStatus PipeConnection::reply(std::string_view bytes) {
  if (bytes.size() > kOutBufferSize) return WinStatus::failure(winerr::kInvalidParameter);
  ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  fd_.reset();
  return n == static_cast<ssize_t>(bytes.size()) ? WinStatus() : WinStatus::failure(winerr::kBrokenPipe);
}

WinResult<PipeServer> PipeServer::create(const std::filesystem::path& dir) {
  using R = WinResult<PipeServer>;
  if (!create_dirs(dir, 0755)) return R::failure(winerr::kAccessDenied);
  const auto path = lock_path(dir);
  {
    // Another server holds a write lock; a reader of the file can hold no more than a read lock,
    // which must not keep the server out.
    core::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    auto l = whole_file(F_WRLCK);
    if (existing && ::fcntl(existing.get(), F_OFD_GETLK, &l) == 0 && l.l_type == F_WRLCK)
      return R::failure(winerr::kPipeBusy);
  }
  // A fresh lock file, locked before its name appears, so that nobody can take a lock on it first.
  const auto fresh = dir / (std::string(kPipeName) + ".lock." + std::to_string(::getpid()));
  ::unlink(fresh.c_str());
  core::UniqueFd lock(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock) return R::failure(winerr::kAccessDenied);
  (void)::fchmod(lock.get(), 0644);
  auto l = whole_file(F_WRLCK);
  if (::fcntl(lock.get(), F_OFD_SETLK, &l) != 0) {
    ::unlink(fresh.c_str());
    return R::failure(winerr::kPipeBusy);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return R::failure(winerr::kAccessDenied);
  }
  PipeServer server;
  server.dir_ = dir;
  server.lock_ = std::move(lock);
  return server;
}

PipeServer::~PipeServer() {
  if (listener_) ::unlink(pipe_address(dir_).c_str());
}

namespace {

enum class ReadOutcome { Message, Nothing, Failed };

// One message of a connected client, without waiting.
ReadOutcome read_message(int fd, std::string& out) {
  std::string buf(kInBufferSize, '\0');
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  while ((n = ::recvmsg(fd, &msg, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::Nothing;
  if (n < 0 || (msg.msg_flags & MSG_TRUNC)) return ReadOutcome::Failed;
  if (n == 0) {
    // An empty message, or the client gone: only a live client can take a reply.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return ReadOutcome::Failed;
  }
  buf.resize(static_cast<std::size_t>(n));
  out = std::move(buf);
  return ReadOutcome::Message;
}

}  // namespace

void PipeServer::take_new_clients(std::chrono::steady_clock::time_point now) {
  // Clients left in the listener's queue wait there until there is room for what they sent.
  while (ready_.size() < kMaxWaitingClients) {
    core::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    PipeConnection c;
    switch (read_message(conn.get(), c.request_)) {
      case ReadOutcome::Message:
        c.fd_ = std::move(conn);
        ready_.push_back(std::move(c));
        break;
      case ReadOutcome::Nothing:
        if (waiting_.size() >= kMaxWaitingClients) waiting_.erase(waiting_.begin());
        waiting_.push_back(Waiting{std::move(conn), now + kReadTimeout});
        break;
      case ReadOutcome::Failed:
        ready_.push_back(std::move(c));  // without a socket: told as a failed read, in its turn
        break;
    }
  }
}

WinResult<PipeConnection> PipeServer::accept_one(std::optional<std::chrono::milliseconds> wait) {
  using R = WinResult<PipeConnection>;
  using Clock = std::chrono::steady_clock;
  if (!listener_) {
    auto listener = listen_local_socket(pipe_address(dir_), SOCK_SEQPACKET, 0666, 64);
    if (!listener) return R::failure(winerr::kAccessDenied);
    listener_ = std::move(listener).value();
    ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
  }
  const auto until = wait ? std::optional(Clock::now() + *wait) : std::nullopt;
  std::vector<pollfd> polled;
  for (;;) {
    if (!ready_.empty()) {
      PipeConnection c = std::move(ready_.front());
      ready_.erase(ready_.begin());
      if (!c.fd_) return R::failure(winerr::kBrokenPipe);
      return c;
    }
    auto now = Clock::now();
    // A client that keeps silent past its time holds nothing.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.deadline <= now; });
    auto next = until;
    for (const auto& w : waiting_)
      if (!next || w.deadline < *next) next = w.deadline;
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    polled.assign(1, pollfd{listener_.get(), POLLIN, 0});
    for (const auto& w : waiting_) polled.push_back(pollfd{w.fd.get(), POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) return R::failure(winerr::kBrokenPipe);
    now = Clock::now();
    if (ready > 0) {
      // Messages of waiting clients first, in the order their clients came; then the new clients.
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        PipeConnection c;
        const ReadOutcome outcome = read_message(waiting_[i - 1].fd.get(), c.request_);
        if (outcome == ReadOutcome::Nothing) continue;
        core::UniqueFd conn = std::move(waiting_[i - 1].fd);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        if (outcome == ReadOutcome::Failed) return R::failure(winerr::kBrokenPipe);
        c.fd_ = std::move(conn);
        return c;
      }
      if (polled[0].revents != 0) take_new_clients(now);
      if (!ready_.empty()) continue;
    }
    if (until && now >= *until) return R::failure(winerr::kWaitTimeout);
  }
}

WinResult<std::string> call_named_pipe(std::string_view request, const std::filesystem::path& dir) {
  using R = WinResult<std::string>;
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  core::UniqueFd fd;
  for (;;) {
    auto connected = connect_local_socket(pipe_address(dir), SOCK_SEQPACKET);
    if (connected) {
      fd = std::move(connected).value();
      break;
    }
    if (!server_present(dir)) return R::failure(winerr::kFileNotFound);
    if (std::chrono::steady_clock::now() >= deadline) return R::failure(winerr::kPipeBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return R::failure(winerr::kBrokenPipe);
  std::string reply(kOutBufferSize, '\0');
  ssize_t n;
  while ((n = ::recv(fd.get(), reply.data(), reply.size(), MSG_TRUNC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return R::failure(winerr::kBrokenPipe);
  if (static_cast<std::size_t>(n) > kOutBufferSize) return R::failure(winerr::kMoreData);
  reply.resize(static_cast<std::size_t>(n));
  return reply;
}

}  // namespace platform::pipe
