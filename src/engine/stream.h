// The byte stream under a session: a TCP socket in the program, an in-memory pipe in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

namespace engine {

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
};

// Reads exactly dest.size() bytes; an UnexpectedEof error when the peer closes first.
core::Status read_exact(Stream& stream, std::span<std::uint8_t> dest);

}  // namespace engine
