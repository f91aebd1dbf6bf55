#include "platform/user_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/known_folders.h"
#include "platform/local_socket.h"
#include "platform/os_folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A real folder (not a link) of this user that nobody else may enter.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The peer of a connected socket runs as this process's effective user, by the kernel's record.
bool peer_is_this_user(int fd) {
  const auto uid = peer_uid(fd);
  return uid && *uid == ::geteuid();
}

void set_receive_wait(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would wait for ever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One message, cut to kUserChannelMessageMax bytes; an error when the peer ends without one or none
// comes in time.
core::Result<std::string> receive_message(int fd, std::string_view what) {
  std::string buffer(kUserChannelMessageMax, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return core::unexpected_eof(std::string(what) + ": ended without a message");
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return core::timed_out(std::string(what) + ": no message in time");
    return core::errno_error(errno, what);
  }
}

}  // namespace

std::optional<fs::path> user_channel_address(std::string_view name, const fs::path& fallback) {
  fs::path dir;
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() && is_private_dir(*runtime))
    dir = *runtime;
  else if (!fallback.empty() && os::make_private_dir(fallback))
    dir = fallback;
  else
    return std::nullopt;
  fs::path address = dir / std::string(name);
  if (address.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return address;
}

core::Result<core::UniqueFd> listen_user_channel(const fs::path& address) {
  return listen_local_socket(address, SOCK_SEQPACKET, 0600, 16);
}

core::Status answer_user_channel_client(const core::UniqueFd& server, const UserChannelHandler& handle) {
  core::UniqueFd client;
  while (!client) {
    client.reset(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client && errno != EINTR && errno != ECONNABORTED) return core::errno_error(errno, "accept");
  }
  if (!peer_is_this_user(client.get())) return core::permission_denied("a client of another account");
  set_receive_wait(client.get(), kUserChannelReadWait);
  auto request = receive_message(client.get(), "user channel");
  if (!request) return request.error();
  if (auto reply = handle(*request)) (void)::send(client.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
  return {};
}

core::Result<std::string> call_user_channel(const fs::path& address, std::string_view request,
                                            std::chrono::milliseconds reply_wait) {
  auto fd = connect_local_socket(address, SOCK_SEQPACKET);
  if (!fd) return fd.error();
  if (!peer_is_this_user(fd->get())) return core::permission_denied(address.string() + ": another account's");
  if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return core::errno_error(errno, address.string());
  set_receive_wait(fd->get(), reply_wait);
  return receive_message(fd->get(), address.string());
}

}  // namespace platform
