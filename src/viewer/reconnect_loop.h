// The viewer's connection thread: a session on the first socket, and whenever a session ends the
// reason in the status line, a backoff wait and a new connection, until the window closes (the
// stop flag) or the server refuses the access for good. It fills the SenderSlot exactly while a
// session runs and asks for a repaint after every change the window should show.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "api/wire_types.h"
#include "core/clock.h"
#include "core/helpers.h"
#include "engine/stream.h"
#include "viewer/connect_order.h"
#include "viewer/session_client.h"
#include "viewer/viewer_state.h"

namespace viewer {

// Everything the connection thread owns.
struct ViewerConnection {
  std::string server;   // for relay offers
  std::string session;  // session token, for relay offers
  api::Host host;
  std::string secret;
  std::string viewer_name;  // sent in every Hello
  std::string host_name;    // the node's display name, in titles
  std::unique_ptr<engine::Stream> first_socket;
  std::uint32_t relay_mode = 0;
  bool virtual_display = false;  // sent in every Hello
  ViewerState shared;
};

// A connected socket, or why none could be had.
using Reconnected = std::variant<std::unique_ptr<engine::Stream>, ConnectFailure>;

struct ReconnectOptions {
  // Connects again; empty: connect_direct_or_relay with the connection's fields.
  std::function<Reconnected(const ViewerConnection&)> connect;
  // Milliseconds to wait after n failures.
  std::function<std::uint64_t(std::uint32_t failures)> backoff = core::reconnect_backoff;
  // A host whose screen cannot be read (its user signed out, its display server ended) shows it
  // again as soon as the screen is back, which is often a few seconds later: after its Bye says so,
  // every try (a session's end or a failed connect) is followed by this short wait instead of the
  // backoff, for as long as the first such Bye lies less than screen_retry_for back.
  std::chrono::milliseconds screen_retry_every{3'000};
  std::chrono::milliseconds screen_retry_for{60'000};
  // Waits are slept on this clock in steps of 100 ms. Must outlive the loop.
  core::Clock* clock = &core::system_clock();
  SessionOptions session;
};

// Runs until the stop flag is seen (right after a session, or while waiting) or a connect is
// refused for good (the status line then keeps the refusal). The failure count n grows by one per
// failed connect; after every session the wait is the one for 1 failure and n starts again at 1.
// While the host's screen is away (above) the waits are short and n does not grow. A repaint is
// asked only when the status line changes.
void viewer_reconnect_loop(ViewerConnection connection, const ReconnectOptions& options = {});

}  // namespace viewer
