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
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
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

// Where a connection comes from, as the admission counts places. A direct one: its peer's IPv4
// address, or the /64 of an IPv6 one (a single machine commonly holds a whole /64); an IPv4 address
// carried in IPv6 (::ffff:a.b.c.d) counts as that IPv4 address. A relayed one: every such
// connection comes from the relay's address, so its source is who the server says the offer is for
// (relay_source), never the address.
struct PendingSource {
  std::uint64_t high = 0;  // IPv4: 0; IPv6: the first 64 bits
  std::uint64_t low = 0;   // IPv4: the address; IPv6: 0
  bool v6 = false;
  std::string requester;   // a relayed connection's; empty for a direct one
  auto operator<=>(const PendingSource&) const = default;
};

// The source of a connected socket's peer; all zero when the system does not say.
PendingSource peer_source(int fd);

// Places by source, in the order of the time each holder's wait began (then of its number). When
// every place is taken, the one to free is the holder that has waited longest from the source that
// holds the most places (among sources that hold equally many, the one whose longest wait is the
// longest); a turn that frees up goes the other way round: to the holder that has waited longest
// from the source that holds the fewest. Nothing a peer sends weighs in: only the times the host
// itself set and the source the system or the server reports. A holder therefore keeps its place for
// at least `places` newcomers after its own wait began, and a source holding fewer places than the
// largest one loses none until it is the largest.
//
// Holders are named by a number that grows as they come (the host network's poller token).
class AdmissionQueue {
 public:
  using Time = PendingClock::time_point;

  // `token` must be greater than every token added before; `since` is when its wait begins (it
  // may lie ahead: a relayed connection's viewer can send nothing before then).
  void add(std::uint64_t token, PendingSource source, Time since);
  // Forgets a holder (proven, closed or cut); an unknown token is ignored.
  void remove(std::uint64_t token);
  // The holder to cut for a newcomer; none when the queue is empty.
  std::optional<std::uint64_t> victim() const;
  // The holder whose turn comes next; none when the queue is empty.
  std::optional<std::uint64_t> next() const;
  std::size_t size() const { return placed_.size(); }

 private:
  using Wait = std::pair<Time, std::uint64_t>;  // since, token
  struct Rank {
    std::size_t places;
    Wait longest;
    PendingSource source;
  };
  // The most places first, then the longest wait.
  struct MostFirst {
    bool operator()(const Rank& a, const Rank& b) const {
      if (a.places != b.places) return a.places > b.places;
      return std::tie(a.longest, a.source) < std::tie(b.longest, b.source);
    }
  };
  // The fewest places first, then the longest wait.
  struct FewestFirst {
    bool operator()(const Rank& a, const Rank& b) const {
      if (a.places != b.places) return a.places < b.places;
      return std::tie(a.longest, a.source) < std::tie(b.longest, b.source);
    }
  };
  void rank(const PendingSource& source, const std::set<Wait>& waits);
  void unrank(const PendingSource& source, const std::set<Wait>& waits);

  std::map<PendingSource, std::set<Wait>> sources_;
  std::set<Rank, MostFirst> most_;
  std::set<Rank, FewestFirst> fewest_;
  std::unordered_map<std::uint64_t, std::pair<PendingSource, Time>> placed_;
};

// The sources whose connection proved a key lately: the TCP handshake proved the address and the
// key proved a holder of it (the owner, or a guest with the share secret). Remembered for
// `remembered_for` after the proof or after the end of the session it opened, at most `capacity`
// of them (the one longest without a proof goes first). Only a key adds a source, so no flood can
// fill it. Thread-safe.
class ProvenSources {
 public:
  using Time = PendingClock::time_point;

  ProvenSources(std::chrono::seconds remembered_for, std::size_t capacity)
      : remembered_for_(remembered_for), capacity_(capacity) {}
  void remember(const PendingSource& source, Time now);
  bool recent(const PendingSource& source, Time now) const;

 private:
  const std::chrono::seconds remembered_for_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<PendingSource, Time> proven_;  // guarded by mu_: the last proof of each
};

// The pending places of the host's roads, each pool with its own AdmissionQueue: the relay road's
// (sources: the requesters the server names) and, on the direct road, the fresh places, which
// every direct connection takes, and the places kept for sources that proved a key lately
// (ProvenSources), which a connection from such a source takes as well. Kept places come on top of
// the fresh ones: a flood from other addresses cannot take them, and a flood from a proven address
// itself (another account on the owner's computer, anyone behind the same NAT) takes fresh places
// as anyone does, so the owner keeps at least the fresh place it would have without them. A
// connection holding places in two pools loses each by that pool's rule and is cut once it has none.
class PendingPlaces {
 public:
  using Time = PendingClock::time_point;
  enum class Pool { Fresh, Kept, Relay };
  struct Limits {
    std::uint32_t fresh = 0;
    std::uint32_t kept = 0;
    std::uint32_t relay = 0;
  };

  // `proven` must outlive this.
  PendingPlaces(Limits limits, const ProvenSources& proven) : limits_(limits), proven_(proven) {}

  // Takes the places of a new connection whose wait begins at `since`: a relayed one a relay place;
  // a direct one a fresh place, and a kept one too when its source is proven at `now`. In each of
  // those pools that is full, one holder gives up its place first (AdmissionQueue's rule); the
  // holders left with no place at all are given back, for the caller to cut. `token` grows as in
  // AdmissionQueue.
  std::vector<std::uint64_t> take(std::uint64_t token, Road road, const PendingSource& source, Time since, Time now);
  // Gives up every place of a connection (proven, closed or cut); an unknown token is ignored.
  void leave(std::uint64_t token);
  bool holds(std::uint64_t token, Pool pool) const;
  std::size_t size(Pool pool) const { return queue(pool).size(); }
  // Every connection that holds a place.
  std::size_t size() const { return held_.size(); }

 private:
  static constexpr int kPools = 3;
  static unsigned bit(Pool pool) { return 1u << static_cast<int>(pool); }
  AdmissionQueue& queue(Pool pool) { return queues_[static_cast<int>(pool)]; }
  const AdmissionQueue& queue(Pool pool) const { return queues_[static_cast<int>(pool)]; }
  std::uint32_t limit(Pool pool) const;
  // Makes room in `pool` when it is full; adds the holder to `cut` when that was its last place.
  void make_room(Pool pool, std::vector<std::uint64_t>& cut);

  const Limits limits_;
  const ProvenSources& proven_;
  AdmissionQueue queues_[kPools];
  std::unordered_map<std::uint64_t, unsigned> held_;  // the pools each holder is in, one bit each
};

}  // namespace host
