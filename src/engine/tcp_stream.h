// Stream over a connected TCP socket, and a listener that accepts such sockets (POSIX).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "engine/stream.h"

namespace engine {

// Hears of a connection's bytes as they move: each read that brought some, each piece of a write
// the socket took, and while a write under a send time-out waits for room, bytes the peer
// acknowledged meanwhile. Called on the threads that read and write, at the same time.
class StreamProgress {
 public:
  virtual ~StreamProgress() = default;
  virtual void bytes_moved() = 0;
};

class TcpStream : public Stream {
 public:
  explicit TcpStream(core::UniqueFd fd) : fd_(std::make_shared<core::UniqueFd>(std::move(fd))) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;
  core::Status write_all(std::span<const std::uint8_t> data) override;
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  // Under a send time-out a write that finds the socket full wakes every tenth of the time-out (at
  // most every second) to see whether the peer took bytes meanwhile: the system's own word on it
  // (Linux: what the peer has not yet acknowledged), else what the socket took from the write.
  core::Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  // Told by the writes under a send time-out (which look at the socket before they wait), on any
  // handle of the socket; a write without one waits inside the system unseen.
  bool has_waited_for_room() const override { return send_->waited.load(); }
  // The clock a send time-out is measured by, for every handle of the socket; the system clock
  // unless set. `clock` must outlive the socket.
  void set_send_clock(core::Clock& clock) { send_->clock.store(&clock); }
  // What this handle tells of its progress, as it moves (a second handle tells nothing). Set it
  // before the handle is used on another thread.
  void set_progress(std::shared_ptr<StreamProgress> progress) { progress_ = std::move(progress); }
  core::Status set_no_delay() override;
  core::Status set_keep_alive(std::chrono::milliseconds peer_timeout) override;
  // A second stream on the same socket (closed with the last of the two); shutting either down
  // ends the connection for both, and wakes a read blocked on the other.
  core::Result<std::unique_ptr<Stream>> second_handle() override;
  void shutdown() override;
  int fd() const { return fd_->get(); }

 private:
  // The send time-out of the socket, shared by its handles.
  struct SendLimit {
    std::atomic<std::int64_t> milliseconds{0};  // 0: none
    std::atomic<core::Clock*> clock{&core::system_clock()};
    std::atomic<bool> waited{false};  // a write found the socket full
  };
  TcpStream(std::shared_ptr<core::UniqueFd> fd, std::shared_ptr<SendLimit> send)
      : fd_(std::move(fd)), send_(std::move(send)) {}
  core::Status write_while_moving(std::span<const std::uint8_t> data, std::chrono::milliseconds limit);
  void moved() const {
    if (progress_) progress_->bytes_moved();
  }

  std::shared_ptr<core::UniqueFd> fd_;
  std::shared_ptr<SendLimit> send_ = std::make_shared<SendLimit>();
  std::shared_ptr<StreamProgress> progress_;
};

// Connects to a numeric IPv4 or IPv6 address (no name look-up); with a time-out, a connection
// that is not made in time fails with TimedOut.
core::Result<std::unique_ptr<TcpStream>> tcp_connect(
    const std::string& address, std::uint16_t port,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
// Looks the name up and connects to the first address it yields.
core::Result<std::unique_ptr<TcpStream>> tcp_connect_name(const std::string& name,
                                                          std::uint16_t port,
                                                          std::chrono::milliseconds timeout);
// The numeric addresses (IPv4 or IPv6 text) that a name or an address text resolves to for a
// stream connection, in the resolver's order; NotFound when it resolves to none.
core::Result<std::vector<std::string>> resolve_addresses(const std::string& name, std::uint16_t port);
// A stream over an already connected socket of any family (a socket pair in tests).
std::unique_ptr<TcpStream> stream_from_fd(core::UniqueFd fd);

class TcpListener {
 public:
  // Listens on a numeric address; port 0 lets the system choose (see port()).
  static core::Result<TcpListener> bind(const std::string& address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Waits for the next connection; on a listener that does not block, TimedOut when none is waiting.
  core::Result<std::unique_ptr<TcpStream>> accept();
  // Waits at most `wait` for the next connection; TimedOut when none came.
  core::Result<std::unique_ptr<TcpStream>> accept_within(std::chrono::milliseconds wait);

 private:
  TcpListener(core::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  core::UniqueFd fd_;
  std::uint16_t port_;
};

}  // namespace engine
