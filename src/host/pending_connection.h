// A connection that has not proved a key yet: its bytes are read (never peeked at) as they come,
// by the host network's one admission thread, into a buffer of at most the first record's cap.
// First the four bytes that tell a drive-share connection ("QMRV") from a session ("QMK1"), then
// the secure channel's handshake up to the end of the first record; nothing past it is read, so
// the session or the drive share finds the rest in the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/secure_channel.h"

namespace host {

using PendingClock = std::chrono::steady_clock;

// The road a connection came by: anyone who reaches the port opens a direct one; a relayed one the
// host opened itself for an offer of the server. Each road has its own places, so a flood on the
// direct port never cuts a relayed handshake.
enum class Road { Direct, Relay };

class PendingConnection {
 public:
  enum class Kind { Unknown, Session, Drive };
  enum class Stage {
    Magic,      // the first four bytes
    Handshake,  // the viewer's preface, the host's, and the first record
    Proven,     // the first record is in: the caller tries the keys
  };

  PendingConnection(PendingClock::time_point accepted, std::chrono::milliseconds stage_limit)
      : accepted_(accepted), stage_limit_(stage_limit), stage_deadline_(accepted + stage_limit) {}

  Kind kind() const { return kind_; }
  Stage stage() const { return stage_; }
  // How many bytes to read next (never past the first record).
  std::size_t wanted() const;
  // Takes the bytes read. InvalidData "not a Quillmere session" for four bytes that are neither
  // magic, and the handshake's own errors.
  core::Status take(std::span<const std::uint8_t> bytes, PendingClock::time_point now);
  // The host's preface, to be sent once, when the viewer's preface is in (none before, and none
  // after it was taken).
  std::optional<std::array<std::uint8_t, engine::kPrefaceSize>> host_preface_due();
  engine::HostHandshakeReader& handshake() { return handshake_; }

  // Progress for the admission's choices: every byte read counts.
  std::uint64_t bytes_read() const { return bytes_read_; }
  PendingClock::time_point accepted() const { return accepted_; }
  // The current stage must end by then: each stage (the magic, the handshake) gets its own limit.
  PendingClock::time_point stage_deadline() const { return stage_deadline_; }

 private:
  PendingClock::time_point accepted_;
  std::chrono::milliseconds stage_limit_;
  PendingClock::time_point stage_deadline_;
  Kind kind_ = Kind::Unknown;
  Stage stage_ = Stage::Magic;
  std::uint8_t magic_[4] = {};
  std::size_t magic_have_ = 0;
  bool preface_sent_ = false;
  engine::HostHandshakeReader handshake_;
  std::uint64_t bytes_read_ = 0;
};

// What the admission weighs when its places are full: a connection's bytes read so far and its
// age.
struct PendingProgress {
  std::uint64_t bytes_read = 0;
  PendingClock::time_point accepted;
};

// The place to free when every place is taken: the connection with the least progress for its age
// (bytes read per second since its acceptance), the oldest among equals. A handshake that runs at
// line rate reads its bytes within a round trip and so always outranks one that trickles or stays
// silent; the newcomer is not among the candidates. `candidates` must not be empty.
std::size_t least_progress(std::span<const PendingProgress> candidates, PendingClock::time_point now);

}  // namespace host
