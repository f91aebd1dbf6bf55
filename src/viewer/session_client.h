// The viewer's side of one session on a connected socket (direct or through a relay): handshake,
// Hello, the host's Welcome, then every host message into the shared screen until the connection
// ends. Every frame is acknowledged. After the Hello all writes go through one writer thread fed
// by a channel, so that acknowledgements and the window's input never write at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread_start.h"
#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/stream.h"
#include "viewer/viewer_state.h"

namespace viewer {

// What the viewer sees when the host accepts none of its access keys: the host closes the
// connection after the Hello.
inline constexpr char kKeyRejectedText[] =
    "원격 컴퓨터가 접속 키를 받아 주지 않았습니다 (키가 다르거나 그 컴퓨터가 공유를 꺼 두었습니다)";

struct SessionOptions {
  // The handshake and the first record wait at most this long for the host.
  std::chrono::milliseconds first_read_timeout{20'000};
  // From the Welcome on, a host that acknowledges nothing for this long (it vanished from the
  // network without closing) ends the session.
  std::chrono::milliseconds peer_timeout = engine::kSessionPeerTimeout;
  core::ThreadStarter start_thread = core::start_thread;
};

// Runs one session on the calling thread and closes the socket before it returns. The value is
// the end reason of a session that got going (the host's Bye text, "연결이 끊겼습니다 ({})" after
// a read error, "받은 내용이 잘못되었습니다 ({})" after an undecodable message); an error means the
// session did not get going: handshake, Hello, first record (kKeyRejectedText when the host
// closed the connection), "no welcome", or no second socket handle or writer thread.
//
// `sender` and `receiver` are the two ends of a fresh writer channel; the window may hold further
// senders. At the Welcome the title becomes the connected title, the status line is cleared and
// wake_ui is called; from then on every change of the screen but a Stats is followed by wake_ui
// (never under the screen's lock); the last wake_ui comes after the writer thread has finished. A
// session that ends before its Welcome leaves title, status and screen as they were.
core::Result<std::string> run_viewer_session(std::unique_ptr<engine::Stream> socket, std::string_view secret,
                                             const engine::Hello& hello, ViewerSender sender,
                                             ViewerReceiver receiver, SharedScreen& screen,
                                             std::string_view host_name, TitleSlot& title, StatusSlot& status,
                                             ContextSlot& context, const SessionOptions& options = {});

// The writer thread's body: writes each message of the channel as one record with `send` (the
// cipher state that wrote the Hello: its counter goes on from there) until a Quit is written, a
// write fails or every sender is gone; then drops the receiver and shuts the socket down both
// ways (which also wakes the receive loop).
void viewer_sender_thread(std::unique_ptr<engine::Stream> socket, engine::CipherState send, ViewerReceiver receiver);

// "{host name} ({Welcome's host name}) — {memo}", or "… — {w}×{h}" when the memo is empty.
void set_connected_title(std::string_view host_name, TitleSlot& title, const engine::Welcome& welcome);

}  // namespace viewer
