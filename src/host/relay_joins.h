// The relay road's own work, apart from admission: a poll that asks the server once a second for
// the relay offers waiting for this computer, the offers waiting to be joined, and a pool of threads
// that join them as the host and hand each joined socket on to admission.
//
// Every relayed connection comes from the relay's address, so the road counts its connections by
// who the server says each offer is for (relay_source): the offers waiting and the relay road's
// pending places are both shared out by that requester, and another account's flood of offers
// takes nothing from a requester with one offer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/wire_types.h"
#include "core/result.h"
#include "engine/tcp_stream.h"
#include "host/pending_connection.h"

namespace host {

// Pending connections of the relay road at most, and threads joining offers at most: the host
// opens these connections itself, one per offer.
inline constexpr std::uint32_t kRelayPendingLimit = 256;
// Offers waiting for a joining thread at most.
inline constexpr std::size_t kRelayOffersWaiting = 4 * kRelayPendingLimit;
// A relayed connection's wait begins when its viewer's first bytes can arrive: a round trip to the
// relay (as long as the join took) after the join line went; never later than this after it.
inline constexpr std::chrono::milliseconds kRelayRoundTripCeiling{2000};

// The source of a relayed connection: the offer's requester as the server names it (`from_name`),
// or, for an offer that names none, the relay's address.
PendingSource relay_source(const api::RelayOffer& offer);

// When a relayed connection's viewer can first be heard: `joined` (the join line written) plus the
// join's own time since `started`, which is at least a round trip to the relay, at most
// kRelayRoundTripCeiling.
PendingClock::time_point relay_first_bytes(PendingClock::time_point started, PendingClock::time_point joined);

// The offers waiting for a joining thread, shared out by requester (AdmissionQueue's rule): with
// `capacity` waiting, a new one first drops the one waiting longest from the requester with the
// most waiting; the next to join is the one waiting longest from the requester with the fewest.
// A requester with one offer waiting is joined next, and loses none to another's flood.
class RelayOfferQueue {
 public:
  explicit RelayOfferQueue(std::size_t capacity) : capacity_(capacity) {}
  // Adds an offer that came at `now`; gives the one dropped to make room, if one was.
  std::optional<api::RelayOffer> push(api::RelayOffer offer, PendingClock::time_point now);
  // Takes the offer to join next; none when none waits.
  std::optional<api::RelayOffer> pop();
  std::size_t size() const { return offers_.size(); }
  void clear();

 private:
  api::RelayOffer take(std::uint64_t token);

  const std::size_t capacity_;
  AdmissionQueue queue_;
  std::unordered_map<std::uint64_t, api::RelayOffer> offers_;
  std::uint64_t next_token_ = 1;
};

using ConnectRelay = std::function<std::unique_ptr<engine::TcpStream>(const std::string& relay, const std::string& ticket)>;
// Gets a joined socket, its source and when its viewer's first bytes can arrive.
using RelayJoined =
    std::function<void(std::unique_ptr<engine::TcpStream> socket, PendingSource source, PendingClock::time_point first_bytes)>;

struct RelayJoinOptions {
  std::string server_url;
  std::string session_token;  // empty: the road never polls
  std::string peer_id;
  std::chrono::milliseconds poll_interval{1000};
  // Asked before each poll: whether this computer takes relayed viewers now.
  std::function<bool()> may_poll;
  // Joins one offer as the host (empty: api::connect_relay); called on the joining threads.
  ConnectRelay connect_relay;
  // Called on the joining threads for every joined socket.
  RelayJoined joined;
};

class RelayJoins {
 public:
  // Starts the poll (none without a session token) and returns at once; joining threads start as
  // offers come. IoError when the system refuses the poll's thread.
  static core::Result<std::unique_ptr<RelayJoins>> start(RelayJoinOptions options);
  ~RelayJoins();  // stop()
  RelayJoins(const RelayJoins&) = delete;
  RelayJoins& operator=(const RelayJoins&) = delete;

  // Drops the waiting offers and joins every thread; a poll under way ends at once, a join may take
  // as long as its connect (5 s).
  void stop();
  // Hands offers to the joining threads, starting one more while none is free, up to
  // kRelayPendingLimit. The poll calls it; tests may too.
  void queue_offers(std::vector<api::RelayOffer> offers);

 private:
  explicit RelayJoins(RelayJoinOptions options) : options_(std::move(options)) {}
  void poll_loop();
  void join_loop();

  const RelayJoinOptions options_;
  std::thread poll_thread_;
  std::mutex mu_;
  std::condition_variable wake_;  // the poll's sleep and the joining threads' wait, ended by stop()
  bool stopping_ = false;                 // guarded by mu_
  std::stop_source stop_poll_;            // ends the poll's request under way
  RelayOfferQueue offers_{kRelayOffersWaiting};  // guarded by mu_
  std::size_t joiners_busy_ = 0;          // guarded by mu_
  std::vector<std::thread> join_threads_;  // guarded by mu_
};

}  // namespace host
