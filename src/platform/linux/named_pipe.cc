#include "platform/named_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::filesystem::path socket_path(const std::filesystem::path& dir) { return dir / std::string(kPipeName); }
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
  if (!create_dirs(dir, 0755)) return WinResult<PipeServer>::failure(winerr::kAccessDenied);
  core::UniqueFd lock(::open(lock_path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!lock) return WinResult<PipeServer>::failure(winerr::kAccessDenied);
  auto l = whole_file(F_WRLCK);
  if (::fcntl(lock.get(), F_OFD_SETLK, &l) != 0) return WinResult<PipeServer>::failure(winerr::kPipeBusy);
  PipeServer server;
  server.dir_ = dir;
  server.lock_ = std::move(lock);
  return server;
}

WinResult<PipeConnection> PipeServer::accept_one() {
  using R = WinResult<PipeConnection>;
  auto path = socket_path(dir_);
  core::UniqueFd conn;
  {
    auto listener = listen_local_socket(path, SOCK_SEQPACKET, 0666, 1);
    if (!listener) return R::failure(winerr::kAccessDenied);
    while (!conn) {
      conn.reset(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn && errno != EINTR) return R::failure(winerr::kBrokenPipe);
    }
    // One instance: while this client is served, the name answers busy.
    ::unlink(path.c_str());
  }
  std::string buf(kInBufferSize, '\0');
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  while ((n = ::recvmsg(conn.get(), &msg, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 || (msg.msg_flags & MSG_TRUNC)) return R::failure(winerr::kBrokenPipe);
  buf.resize(static_cast<std::size_t>(n));
  PipeConnection c;
  c.fd_ = std::move(conn);
  c.request_ = std::move(buf);
  return c;
}

WinResult<std::string> call_named_pipe(std::string_view request, const std::filesystem::path& dir) {
  using R = WinResult<std::string>;
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  core::UniqueFd fd;
  for (;;) {
    auto connected = connect_local_socket(socket_path(dir), SOCK_SEQPACKET);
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
