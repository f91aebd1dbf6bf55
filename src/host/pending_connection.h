// A connection that has not proved a key yet: its bytes are read (never peeked at) as they come,
// by the host network's one admission thread, into a buffer of at most the first record's cap.
// First the four bytes that tell a drive-share connection ("QMRV") from a session ("QMK1"), then
// the secure channel's handshake up to the end of the first record; nothing past it is read, so
// the session or the drive share finds the rest in the socket.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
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

  // Every byte read so far.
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

// Where a connection comes from, as the admission counts places: an IPv4 address, or the /64 of an
// IPv6 one (a single machine commonly holds a whole /64). An IPv4 address carried in IPv6
// (::ffff:a.b.c.d) counts as that IPv4 address.
struct PendingSource {
  std::uint64_t high = 0;  // IPv4: 0; IPv6: the first 64 bits
  std::uint64_t low = 0;   // IPv4: the address; IPv6: 0
  bool v6 = false;
  auto operator<=>(const PendingSource&) const = default;
};

// The source of a connected socket's peer; all zero when the system does not say.
PendingSource peer_source(int fd);

// The pending places of one road, in the order of acceptance, by source. When every place is
// taken, the one to cut is the connection that has waited longest since it was accepted, from the
// source that holds the most places (among sources that hold equally many, the one whose oldest
// connection is the oldest). Nothing a peer sends weighs in: only the host's own order of
// acceptance and the peer address the system reports. A new connection therefore keeps its place
// for at least `places` acceptances after its own, and a source holding fewer places than the
// largest one loses none until it is the largest.
//
// Connections are named by a number that grows with acceptance (the host network's poller token).
class AdmissionQueue {
 public:
  // `token` must be greater than every token added before.
  void add(std::uint64_t token, PendingSource source);
  // Forgets a connection (proven, closed or cut); an unknown token is ignored.
  void remove(std::uint64_t token);
  // The connection to cut; none when the queue is empty.
  std::optional<std::uint64_t> victim() const;
  std::size_t size() const { return source_of_.size(); }

 private:
  struct Held {
    std::set<std::uint64_t> tokens;  // in the order of acceptance
  };
  // Sources ordered for the choice: the most places first, then the oldest first connection.
  struct Rank {
    std::size_t places;
    std::uint64_t oldest;
    PendingSource source;
    bool operator<(const Rank& other) const {
      if (places != other.places) return places > other.places;
      if (oldest != other.oldest) return oldest < other.oldest;
      return source < other.source;
    }
  };
  Rank rank_of(const PendingSource& source, const Held& held) const {
    return Rank{held.tokens.size(), *held.tokens.begin(), source};
  }

  std::map<PendingSource, Held> sources_;
  std::set<Rank> ranks_;
  std::unordered_map<std::uint64_t, PendingSource> source_of_;
};

}  // namespace host
