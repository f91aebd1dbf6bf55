// An in-memory socket pair: what one end writes, the other reads. Both ends may be used from two
// threads (one reading, one writing) like a real socket, also through a second handle. Reads can be cut into pieces of any size,
// and reads and writes fail on command, so protocol code can be tested at every byte boundary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/result.h"
#include "engine/stream.h"

namespace fakes {

class FakeStream : public engine::Stream {
 public:
  struct Pipe;
  FakeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out);
  // Dropping an end (its last handle) closes it like a socket: the peer reads what is left, then
  // end of stream.
  ~FakeStream() override;

  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;
  core::Status write_all(std::span<const std::uint8_t> data) override;
  // Reads wait at most this long (TimedOut); writes never block, so a send time-out is only noted.
  core::Status set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  core::Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  // Writes never wait: no, unless writes_wait_after says otherwise.
  bool has_waited_for_room() const override;
  core::Status set_no_delay() override;
  core::Status set_keep_alive(std::chrono::milliseconds peer_timeout) override;
  // Shares both pipes; the end closes when the last handle is dropped.
  core::Result<std::unique_ptr<engine::Stream>> second_handle() override;
  // Ends both directions: reads give 0 here, the peer reads end of stream, writes fail.
  void shutdown() override;
  std::optional<std::chrono::milliseconds> send_timeout() const;

  // Every read returns at most n bytes; 1 cuts the stream at every byte boundary.
  void set_max_read(std::size_t n);
  // The next reads return at most these many bytes each, in order (before max_read applies).
  void set_read_sizes(std::vector<std::size_t> sizes);
  // The next read fails with `error` and consumes nothing.
  void set_next_read_error(core::Error error);
  // After `ok_calls` more successful write calls, the next one fails with `error` and sends
  // nothing; the calls after it succeed again.
  void fail_write_after(std::size_t ok_calls, core::Error error);
  // After `calls` more write calls, the end tells that a write had to wait for room (a slow peer).
  void writes_wait_after(std::size_t calls);
  // Ends the sending side: the peer reads what was written, then 0.
  void close_write();

  std::size_t write_calls() const;
  // Every byte this end has sent, in order.
  std::vector<std::uint8_t> written() const;

 private:
  struct Link;
  FakeStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::shared_ptr<Link> link);

  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  std::shared_ptr<Link> link_;  // shared by the handles of one end
  mutable std::mutex mu_;
  std::optional<std::chrono::milliseconds> read_timeout_;  // guarded by mu_
  std::optional<std::chrono::milliseconds> send_timeout_;  // guarded by mu_
  std::size_t max_read_ = SIZE_MAX;              // guarded by mu_
  std::deque<std::size_t> read_sizes_;           // guarded by mu_
  std::optional<core::Error> read_error_;        // guarded by mu_
  std::optional<std::size_t> writes_until_error_;  // guarded by mu_
  std::optional<core::Error> write_error_;       // guarded by mu_
  std::size_t write_calls_ = 0;                  // guarded by mu_
  std::optional<std::size_t> waits_from_call_;   // guarded by mu_
  std::vector<std::uint8_t> written_;            // guarded by mu_
};

// Two connected ends.
std::pair<std::unique_ptr<FakeStream>, std::unique_ptr<FakeStream>> fake_stream_pair();
// An end whose peer has already written `bytes` and closed.
std::unique_ptr<FakeStream> fake_stream_reading(std::span<const std::uint8_t> bytes);

}  // namespace fakes
