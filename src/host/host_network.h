// Makes a hosting computer reachable two ways at once: a TCP listener for direct connections on
// the local network, and a relay road that asks the server once a second for relay offers and
// joins each as the host (relay_joins.h). The host network's own job is admission: every socket
// from either road goes through it, and a drive-share connection ("QMRV") is then served the shared
// folders (drive/drive_share.h), anything else becomes a host session, at most 20 at a time.
//
// Admission runs in two stages. Before a peer has proved a key, its connection costs a descriptor
// and a buffer of the bytes it sent: one admission thread per network reads (never peeks at) the
// first bytes and the handshake of every pending connection as they arrive, up to the end of the
// first record. Each stage (the four bytes that tell a drive share from a session, then the
// handshake) has its own deadline. The pending places are shared out by source (PendingPlaces): the
// relay road's by the requester the server names, the direct road's by address, where a connection
// from an address that proved a key lately holds a kept place on top of its fresh one, and a flood
// from other addresses cannot take the kept places. When a pool's places are full, the connection
// that has waited longest, from the source that holds the most places, gives up its place to the
// newcomer, and a connection left with no place is cut. Nothing a peer sends weighs in that choice. Once a key has
// opened the first record, the connection takes a place in a registry (sessions, drive shares) and
// gets a thread of its own. The admission thread reads no file and waits on no lock a peer or
// another account can hold: the settings come from a snapshot that a thread of its own keeps
// current (settings_snapshot.h).
//
// The admission thread wakes for what happens (a connection, bytes, a joined relay socket, a session
// ending, the node service taking the screen) and looks at deadlines only while connections are
// pending or drive shares served: at rest it sleeps.
//
// Threads: the admission thread (which also runs the direct listener and every deadline), the relay
// road's poll and joining threads, the settings thread, one thread per session (plus its reader) and
// per drive-share connection. The network owns them all: stop() ends every connection and joins
// every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread_start.h"
#include "drive/drive_share.h"
#include "engine/host_session_settings.h"
#include "engine/tcp_stream.h"
#include "host/host_backend.h"
#include "host/host_session.h"
#include "host/pending_connection.h"
#include "host/relay_joins.h"
#include "settings/config.h"

namespace host {

inline constexpr std::uint16_t kDirectPort = 21190;
inline constexpr std::uint32_t kActiveSessionLimit = 20;
// Fresh pending places of the direct road at most; fewer where the descriptor limit is low (see
// pending_limit_for).
inline constexpr std::uint32_t kPendingConnectionCeiling = 4096;
// Pending places of the direct road kept for addresses from which a key was proven in the last 24
// hours (or whose session ended within them), on top of the fresh place that every direct connection
// takes: the owner's own computers and the guests it let in, a few connections each. At most 256 such addresses are
// remembered, the one longest without a proof forgotten first.
inline constexpr std::uint32_t kProvenPendingPlaces = 64;
inline constexpr std::chrono::hours kProvenFor{24};
inline constexpr std::size_t kProvenSourcesKept = 256;
// Drive-share connections served at once once their peer has proved the key (each holds a thread
// and its buffers). When all are taken, one idle this long (blocked on its peer, no byte moving) is
// cut for a newcomer; with none idle, the newcomer is answered 503 with Retry-After.
inline constexpr std::uint32_t kDriveConnectionLimit = 256;
inline constexpr std::chrono::seconds kDriveIdleAfter{5};
inline constexpr std::chrono::seconds kDriveRetryAfter{5};
// How long each stage before the key is proven may take: the first four bytes, then the handshake.
inline constexpr std::chrono::milliseconds kHandshakeLimit{5'000};

// The pending places of the direct road for a process that may hold `descriptor_limit`
// descriptors: half of what is left after a reserve of 256 for sessions, files and the display,
// between 64 and kPendingConnectionCeiling.
std::uint32_t pending_limit_for(std::uint64_t descriptor_limit);

// The keys a viewer may open a session with: the owner's key first, then the share secret when
// there is one. Rewritten by whoever runs the network; each new session copies it once.
class SharedAccessKeys {
 public:
  void set(std::vector<std::string> keys);
  std::vector<std::string> copy() const;
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> keys_;  // guarded by mu_
};

// owner_key, then share_secret when it is not empty.
std::vector<std::string> access_keys(const settings::Config& config);

// Hosting allowed: false stops new sessions and ends the running ones.
using HostingFlag = std::atomic<bool>;

// True while the node service sends this computer's screen: the listener then gives up its port
// and the relay poll pauses. Only the main window sets it; a change wakes every host network of the
// process (which never wakes only to look).
class ServiceOwnsScreen {
 public:
  bool load() const { return value_.load(); }
  explicit operator bool() const { return load(); }
  void store(bool value) { (void)exchange(value); }
  // Sets the value and gives the one before.
  bool exchange(bool value);
  // `wake` is called after every change until unsubscribed; it must be quick and callable from
  // any thread. Gives the number to unsubscribe with.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<bool> value_{false};
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                                           // guarded by mu_
};
ServiceOwnsScreen& service_owns_screen();

// The stream and guest settings of a new session from the settings record.
engine::HostSessionSettings host_session_settings(const settings::Config& config);

struct HostNetworkOptions {
  // Makes each session's backend and input target.
  SessionDevicesFactory devices;
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = kDirectPort;  // 0: a port the system chooses (see `listening`)
  // Told the port each time the direct listener has bound it; empty: nobody asks.
  std::function<void(std::uint16_t port)> listening;
  std::chrono::milliseconds relay_poll_interval{1000};
  std::function<settings::Config()> load_config;  // empty: settings::load_config
  // Joins one relay offer as the host (empty: api::connect_relay); called on the joining threads.
  ConnectRelay connect_relay;
  // How often the settings thread looks whether the settings file changed (and loads it again).
  std::chrono::milliseconds settings_check{1000};
  // Starts the threads of sessions and drive-share connections (and each session's reader).
  core::ThreadStarter start_thread = core::start_thread;
  // Session time-outs (tests shorten them).
  std::chrono::milliseconds hello_timeout{20'000};
  std::chrono::milliseconds send_timeout{30'000};
  // Handed to every session (HostSessionOptions::frame_step_observer); empty: none.
  std::function<void(const FrameStepTimes&)> frame_step_observer;
  // Drive-share time-outs once the key is proven: the longest time without a byte either way while
  // a request is under way (its body, its answer)...
  std::chrono::milliseconds drive_progress_timeout = drive::kDriveProgressTimeout;
  // ...the longest wait for the next request on a kept-alive connection, however the peer trickles
  // its bytes...
  std::chrono::milliseconds drive_keep_alive_timeout{60'000};
  // ...and from the first byte of a request to the end of its header block.
  std::chrono::milliseconds drive_header_timeout{30'000};
  // Each stage before a key is proven must end within this.
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  // The direct road's pending places; none: pending_limit_for the process's descriptor limit.
  std::optional<std::uint32_t> pending_limit;
  // The drive-share places (tests make fewer).
  std::uint32_t drive_places = kDriveConnectionLimit;
  // What the network's deadlines and idle times, and the drive-share connections' send time-outs,
  // are measured by (tests run it faster); the sockets' read time-outs and the relay road's joins
  // keep the system's time. Empty: the system clock. Must outlive the network.
  core::Clock* clock = nullptr;
};

class HostNetwork {
 public:
  // Loads the settings, starts the admission thread (with the direct listener), the relay road and
  // the settings thread, and returns at once. One network per port; a process may run several
  // (tests do).
  static core::Result<std::unique_ptr<HostNetwork>> start(std::string server_url, std::string session_token,
                                                          std::string peer_id, std::string host_name,
                                                          std::shared_ptr<SharedAccessKeys> keys,
                                                          std::shared_ptr<HostingFlag> hosting,
                                                          HostNetworkOptions options);
  ~HostNetwork();  // stop()
  HostNetwork(const HostNetwork&) = delete;
  HostNetwork& operator=(const HostNetwork&) = delete;

  // Closes the listener, ends every connection and session, and joins every thread. The relay
  // road may take as long as a poll it is in (10 s at most) and the joins under way.
  void stop();

  // Sessions admitted and not yet ended.
  std::uint32_t session_count() const;
  // Connections accepted or joined and not yet through their handshake.
  std::uint32_t pending_count() const;
  // Drive-share connections being served.
  std::uint32_t drive_count() const;
  // Drive-share connections idle long enough (kDriveIdleAfter) that a newcomer would cut one now.
  std::uint32_t drive_idle_count() const;
  // The direct road's fresh pending places, which every direct connection takes (see
  // kProvenPendingPlaces for the ones kept over them).
  std::uint32_t pending_limit() const;

  struct Impl;

 private:
  explicit HostNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a network as above; when it cannot start (no poller, no thread), logs why and gives none.
std::unique_ptr<HostNetwork> start_host_network(std::string server_url, std::string session_token,
                                                std::string peer_id, std::string host_name,
                                                std::shared_ptr<SharedAccessKeys> keys,
                                                std::shared_ptr<HostingFlag> hosting, HostNetworkOptions options);

}  // namespace host
