// Makes a hosting computer reachable two ways at once: a TCP listener for direct connections on
// the local network, and a relay poll that asks the server once a second for relay offers and
// joins each as the host. Every socket from either road goes through one dispatch: a drive-share
// connection ("QMRV") is served the shared folders (drive/drive_share.h), anything else becomes a
// host session, at most 20 at a time, each on a thread of its own.
//
// Threads: one direct listener and one relay poll per network, one connection thread per socket
// until dispatch (a drive-share connection is served on it to its end), one session thread per
// admitted session (plus its reader). All are detached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/host_session_settings.h"
#include "engine/tcp_stream.h"
#include "host/host_backend.h"
#include "host/host_session.h"
#include "core/thread_start.h"
#include "settings/config.h"

namespace host {

inline constexpr std::uint16_t kDirectPort = 21190;
inline constexpr std::uint32_t kActiveSessionLimit = 20;
// Connections that may wait for dispatch or be in their handshake at once, so that unauthenticated
// peers cannot pile up threads and buffers. A new one past the limit is admitted and the oldest is
// cut instead: a flood of silent connections never keeps the owner out.
inline constexpr std::uint32_t kPendingConnectionLimit = 64;
// Drive-share connections served at once once their peer has proved the key (each holds a thread and
// its buffers). One more admitted past the limit cuts the one that has been idle longest, so slow
// or silent connections never keep the owner out.
inline constexpr std::uint32_t kDriveConnectionLimit = 256;
// How long a connection may take from its acceptance to the end of its handshake.
inline constexpr std::chrono::milliseconds kHandshakeLimit{5'000};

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
// and the relay poll pauses. Only the main window sets it.
std::atomic<bool>& service_owns_screen();
// Host sessions admitted and not yet ended, in this process.
std::atomic<std::uint32_t>& active_session_count();
// Connections accepted or relayed and not yet through dispatch and handshake, in this process.
std::atomic<std::uint32_t>& pending_connection_count();

// The peer-caused log lines (refusals, the session limit, drive shares) are limited per process;
// this starts every limit afresh, so that tests sharing one process see their own lines.
void reset_peer_line_limits();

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
  core::ThreadStarter start_thread = core::start_thread;
  // Session time-outs (tests shorten them).
  std::chrono::milliseconds hello_timeout{20'000};
  std::chrono::milliseconds send_timeout{30'000};
  // Handed to every session (HostSessionOptions::frame_step_observer); empty: none.
  std::function<void(const FrameStepTimes&)> frame_step_observer;
  // Drive-share time-outs: the handshake's, and the longest silence in the HTTP exchange.
  std::chrono::milliseconds drive_handshake_timeout{20'000};
  std::chrono::milliseconds drive_idle_timeout{600'000};
  // The longest wait for the next request on a kept-alive drive-share connection, however the peer
  // trickles its bytes.
  std::chrono::milliseconds drive_keep_alive_timeout{60'000};
  // From the first byte of a drive-share request to the end of its header block, however the peer
  // trickles its bytes.
  std::chrono::milliseconds drive_header_timeout{30'000};
  // A connection that has not finished its handshake this long after its acceptance is cut
  // (checked by the direct listener every 200 ms).
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
};

// What every network thread shares; made once by start_host_network.
struct HostNetworkContext {
  std::string server_url;
  std::string session_token;
  std::string peer_id;
  std::string host_name;
  std::shared_ptr<SharedAccessKeys> keys;
  std::shared_ptr<HostingFlag> hosting;
  HostNetworkOptions options;
};

// Starts the direct listener and then the relay poll, detached, and returns at once. Call it at
// most once per process (tests use other ports). A thread that cannot be started is logged.
void start_host_network(std::string server_url, std::string session_token, std::string peer_id,
                        std::string host_name, std::shared_ptr<SharedAccessKeys> keys,
                        std::shared_ptr<HostingFlag> hosting, HostNetworkOptions options);

// Hands one socket connected on the direct port to a connection thread (dispatch); when too many
// direct connections wait already, the one idle longest is cut to make room. Closes the socket at
// once when no thread can be started.
void spawn_connection_handler(std::unique_ptr<engine::TcpStream> socket,
                              std::shared_ptr<const HostNetworkContext> context);

}  // namespace host
