// The named pipe \\.\pipe\QUILLMERE-NP through which the window asks the node service for an
// update: one message each way per client.
//
// Linux form: an AF_UNIX SOCK_SEQPACKET socket `QUILLMERE-NP` (mode 0666) in pipe_dir() (made
// 0755), so message boundaries hold as in a message-mode pipe. The socket is made by the server's
// first accept_one and stays until the server goes: clients that come while a request is handled
// queue up and are read at the next accept_one. The server holds a write lock on
// `QUILLMERE-NP.lock` beside it for its whole life, which tells a server that has not opened its
// socket yet (busy) from an absent one. The lock file is readable by all,
// so any user could take a read lock on it: a new server never waits for such a lock, it puts a
// fresh lock file, locked before its name appears, in its place.
//
// Any local user may connect, so no client may hold the server: a client that has not sent its
// message within 5 s is dropped, and up to 16 clients wait for their message at once (the oldest is
// dropped for a newer one). A client whose message is there when it is accepted never waits.
//
// Windows form: the message-mode pipe \\.\pipe\QUILLMERE-NP (with QUILLMERE_PIPE_DIR set, as the
// tests do, a name of its own for that folder), whose list lets the system and the administrators
// in fully and every signed-in user read and write, though not make instances of their own: no
// user can take the name between two clients. The first instance claims the name; two instances
// always wait for the next clients (one is there while the server is busy) and up to 16 connected
// ones wait for their messages, with the same time limit.
//
// Windows codes kept: 2 no server, 231 busy (after the default wait of 50 ms), 109 the server closed
// without a reply (its read failed, for example a request over 65,536 bytes), 234 a reply over the
// caller's 128 bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "platform/win_error.h"

namespace platform::pipe {

inline constexpr std::string_view kPipeName = "QUILLMERE-NP";
inline constexpr std::size_t kInBufferSize = 65536;  // the server's read buffer
inline constexpr std::size_t kOutBufferSize = 128;   // the longest reply
inline constexpr std::chrono::seconds kReadTimeout{5};   // a client's time to send its message
inline constexpr std::size_t kMaxWaitingClients = 16;

// QUILLMERE_PIPE_DIR when set, else /run/quillmere (empty on Windows).
std::filesystem::path pipe_dir();
// Where clients connect: the socket in `dir` on Linux, the pipe's name on Windows.
std::filesystem::path pipe_address(const std::filesystem::path& dir = pipe_dir());

// One connected client with its request; reply() answers and closes the instance.
class PipeConnection {
 public:
  const std::string& request() const { return request_; }
  // WriteFile, FlushFileBuffers, DisconnectNamedPipe: at most kOutBufferSize bytes (else 87).
  WinStatus reply(std::string_view bytes);

 private:
  friend class PipeServer;
  core::UniqueFd fd_;
  std::string request_;
};

class PipeServer {
 public:
  // Takes the name for this object's life: 231 when another server holds it, 5 when the folder or
  // the lock file cannot be made.
  static WinResult<PipeServer> create(const std::filesystem::path& dir = pipe_dir());
  PipeServer(PipeServer&&) noexcept = default;
  PipeServer& operator=(PipeServer&&) noexcept = default;
  ~PipeServer();

  // The next client's message: waits until a connected client has sent one, at most `wait` when
  // given (258 when none came). A failed read (a message over kInBufferSize bytes included) closes
  // that client without a reply and gives 109; a socket that cannot be made gives 5.
  WinResult<PipeConnection> accept_one(std::optional<std::chrono::milliseconds> wait = std::nullopt);

 private:
  PipeServer() = default;
#ifdef _WIN32
  struct Instance;  // one pipe instance, listening or reading (win/named_pipe.cc)
  // Puts a new instance first, waiting for the next client; `first` claims the name. A system
  // error code, or 0.
  std::uint32_t listen_next(bool first);

  std::filesystem::path dir_;
  std::shared_ptr<void> security_;
  std::vector<std::shared_ptr<Instance>> instances_;  // the listening one first
#else
  struct Waiting {
    core::UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
  };

  // A client that has sent its message is read at once; one that has not waits in waiting_.
  void take_new_clients(std::chrono::steady_clock::time_point now);

  std::filesystem::path dir_;
  core::UniqueFd lock_;
  core::UniqueFd listener_;
  std::vector<Waiting> waiting_;
  std::vector<PipeConnection> ready_;  // read, in the order they came; at most kMaxWaitingClients
#endif
};

// CallNamedPipe with the default wait: connects (retrying for 50 ms while the server is busy),
// sends the request as one message and waits, without a time-out, for the reply.
WinResult<std::string> call_named_pipe(std::string_view request, const std::filesystem::path& dir = pipe_dir());

}  // namespace platform::pipe
