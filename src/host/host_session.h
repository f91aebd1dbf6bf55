// The host's side of one remote-control session, from the first byte on an accepted socket to
// the farewell: handshake, Hello, display negotiation for the owner, Welcome, the reader thread,
// and the frame loop that sends changed tiles under a frames-in-flight window and a bandwidth
// pace, re-sends settled tiles sharper, and keeps cursor, clipboard and statistics current.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "engine/host_session_settings.h"
#include "engine/secure_channel.h"
#include "engine/stream.h"
#include "host/host_backend.h"
#include "host/input_sink.h"
#include "core/thread_start.h"

namespace host {

// What one frame step of the frame loop took, for measurements: the capture, the change detection,
// the JPEG encoding and the writing of its FrameUpdates, and the plaintext bytes written (0 when
// nothing was sent).
struct FrameStepTimes {
  std::chrono::steady_clock::time_point at;  // when the step began
  std::chrono::microseconds capture{0};
  std::chrono::microseconds diff{0};
  std::chrono::microseconds encode{0};
  std::chrono::microseconds send{0};
  std::uint64_t bytes = 0;
};

struct HostSessionOptions {
  // Reads before the Welcome (the handshake and the Hello) wait at most this long.
  std::chrono::milliseconds hello_timeout{20'000};
  // From the Welcome on, a write that cannot go on for this long fails...
  std::chrono::milliseconds send_timeout{30'000};
  // ...and a viewer that acknowledges nothing for this long (it vanished: its computer went off
  // the network) ends the session, releasing its keys, the display and its slot.
  std::chrono::milliseconds peer_timeout = engine::kSessionPeerTimeout;
  // Asked once per pass with the access key that opened the session; false (hosting switched
  // off, the key no longer shared) ends the session with engine::kSharingOffByeText. Empty: always true.
  std::function<bool(const std::string& admitted_key)> still_permitted;
  // Must outlive the session.
  core::Clock* clock = &core::system_clock();
  // Starts the reader thread.
  core::ThreadStarter start_thread = core::start_thread;
  // Told after every frame step that captured or sent something, on the session thread.
  std::function<void(const FrameStepTimes&)> frame_step_observer;
};

// Runs one session on the calling thread. access_keys is the host's list (the owner's key
// first: index 0 makes the viewer the owner). The socket, the backend and the sink belong to
// the session; the socket is shut down and every handle closed when it returns. Gives the
// viewer's name after an end, or the error that stopped it: any error before the Welcome, or a
// failed FrameUpdate write. A screen that is gone (HostBackend::screen_gone) ends the session
// with engine::kScreenGoneByeText, or, before the Welcome, answers the Hello with it and gives an error.
core::Result<std::string> run_host_session(std::unique_ptr<engine::Stream> socket,
                                           std::vector<std::string> access_keys,
                                           const std::string& host_name,
                                           std::unique_ptr<HostBackend> backend,
                                           std::shared_ptr<InputSink> sink,
                                           const engine::HostSessionSettings& settings,
                                           const HostSessionOptions& options = {});

// The same, for a connection whose handshake is done already (the host network reads handshakes
// on its admission thread): `handshake` is its result for `access_keys`.
core::Result<std::string> serve_host_session(std::unique_ptr<engine::Stream> socket, engine::HandshakeResult handshake,
                                             std::vector<std::string> access_keys, const std::string& host_name,
                                             std::unique_ptr<HostBackend> backend, std::shared_ptr<InputSink> sink,
                                             const engine::HostSessionSettings& settings,
                                             const HostSessionOptions& options = {});

// Tells a viewer whose session cannot start why, with a Bye in place of the Welcome, and shuts
// the connection down. `handshake` is the connection's, done already.
void refuse_host_session(engine::Stream& socket, engine::HandshakeResult handshake, std::string_view text);

// The Welcome's memo from the virtual-display notice and the display notice.
std::string welcome_memo(const std::optional<std::string>& virtual_display_notice,
                         const std::string& display_notice);

}  // namespace host
