// The named pipe \\.\pipe\QUILLMERE-NP through which the window asks the node service for an
// update: one server instance at a time, one message each way.
//
// Linux form: an AF_UNIX SOCK_SEQPACKET socket `QUILLMERE-NP` (mode 0666) in pipe_dir() (made
// 0755), so message boundaries hold as in a message-mode pipe. The socket exists only while an
// instance waits for its client; the server holds a lock on `QUILLMERE-NP.lock` beside it for its
// whole life, which tells a busy server (lock held, no socket) from an absent one.
//
// Windows codes kept: 2 no server, 231 busy (after the default wait of 50 ms), 109 the server closed
// without a reply (its read failed, for example a request over 65,536 bytes), 234 a reply over the
// caller's 128 bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "platform/win_error.h"

namespace platform::pipe {

inline constexpr std::string_view kPipeName = "QUILLMERE-NP";
inline constexpr std::size_t kInBufferSize = 65536;  // the server's read buffer
inline constexpr std::size_t kOutBufferSize = 128;   // the longest reply

// QUILLMERE_PIPE_DIR when set, else /run/quillmere.
std::filesystem::path pipe_dir();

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

  // One instance: CreateNamedPipe, ConnectNamedPipe and one ReadFile. Blocks until a client has
  // connected and sent its message. A failed read (a message over kInBufferSize bytes included)
  // closes the instance without a reply and gives 109; a socket that cannot be made gives its code.
  WinResult<PipeConnection> accept_one();

 private:
  std::filesystem::path dir_;
  core::UniqueFd lock_;
};

// CallNamedPipe with the default wait: connects (retrying for 50 ms while the server is busy),
// sends the request as one message and waits, without a time-out, for the reply.
WinResult<std::string> call_named_pipe(std::string_view request, const std::filesystem::path& dir = pipe_dir());

}  // namespace platform::pipe
