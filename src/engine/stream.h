// The byte stream under a session: a TCP socket in the program, an in-memory pipe in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/result.h"

namespace engine {

// Both ends of a session give up on a peer that has acknowledged nothing for this long
// (Stream::set_keep_alive): a viewer or host that vanished ends its session within a minute.
inline constexpr std::chrono::milliseconds kSessionPeerTimeout{60'000};

// One end of a connected, ordered byte stream. An object is used by one reader and one writer
// thread at a time; reads and writes may run at the same time on different threads.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits until at least one byte is there and copies up to dest.size() bytes; 0 means that the
  // peer closed the stream. dest must not be empty.
  virtual core::Result<std::size_t> read(std::span<std::uint8_t> dest) = 0;
  // Writes every byte of data, or fails; after a failure an unknown prefix may have been sent.
  virtual core::Status write_all(std::span<const std::uint8_t> data) = 0;

  // A read that waits longer than `timeout` fails with TimedOut; none waits without limit.
  virtual core::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
  // A write fails with TimedOut once the peer has taken none of its bytes for `timeout`; one that
  // keeps moving, however slowly, goes on. None waits without limit.
  virtual core::Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Whether a write has found the connection full and had to wait for room: its peer, or the
  // link, takes bytes more slowly than they come. Streams whose writes never wait say no.
  virtual bool has_waited_for_room() const = 0;
  // Sends small records at once (TCP no-delay). Streams without such options accept the calls.
  virtual core::Status set_no_delay() = 0;
  // Notices a peer that vanished: an idle connection is probed (TCP keep-alive), and once data
  // sent or probes have gone unacknowledged for `peer_timeout` (TCP_USER_TIMEOUT) the
  // connection is dropped, so that pending and later reads and writes fail. Keep-alive alone
  // never probes a connection that always has data on its way, such as a session's.
  virtual core::Status set_keep_alive(std::chrono::milliseconds peer_timeout) = 0;
  // A second handle of the same connection, so that one thread reads while another writes.
  virtual core::Result<std::unique_ptr<Stream>> second_handle() = 0;
  // Ends both directions for every handle of the connection: pending and later reads give 0,
  // writes fail. Never fails.
  virtual void shutdown() = 0;
};

// Reads exactly dest.size() bytes; an UnexpectedEof error when the peer closes first.
core::Status read_exact(Stream& stream, std::span<std::uint8_t> dest);

// True for the errors of a connection that the peer closed, reset or aborted, as opposed to a
// time-out or any other failure.
bool is_connection_drop(const core::Error& error);

}  // namespace engine
