// Test fixture for the viewer core against the real host network over loopback: the stand-in
// server with one account whose host list names the host, the stand-in relay, the host with any
// backend, and the viewer's connection thread running the reconnect loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/test_host.h"
#include "viewer/connect_order.h"
#include "viewer/reconnect_loop.h"
#include "viewer/viewer_options.h"
#include "viewer_test_support.h"

namespace viewer_test {

// The host "host-peer" ("dev-host", key "owner-key") at 127.0.0.1, in the host list of the account
// whose session is `token`. Its direct listener has a port the system chose: reconnects, which
// try the usual port, go through the relay.
struct EndToEnd {
  fakes::StandInRelay relay;
  fakes::DevServer server{{0, relay.address(), nullptr}};
  std::string token = server.add_account("dev@example.com", "pw", "Dev").session_id;
  host_test::TestHost host;

  explicit EndToEnd(host::SessionDevicesFactory devices) : host(server.url(), token, std::move(devices)) {
    // What a hosting node reports: its name, its address and its owner's key.
    api::request::Heartbeat heartbeat{server.url(), token, {}};
    heartbeat.body.peer_id = "host-peer";
    heartbeat.body.name = "dev-host";
    heartbeat.body.lan_ip = "127.0.0.1";
    heartbeat.body.owner_key = "owner-key";
    EXPECT_TRUE(std::holds_alternative<api::reply::Heartbeat>(api::api_call(heartbeat)));
  }

  viewer::ViewerOptions options(const std::string& node_id) const {
    const std::vector<std::string> args = {"quillmere.exe", "--view",    node_id, "--server",
                                           server.url(),    "--session", token};
    return viewer::read_viewer_options(args, 1, settings::Config{});
  }
};

// The viewer's connection thread on a first connection, as the viewer start runs it.
struct RunningViewer {
  viewer::ViewerState shared;
  std::shared_ptr<CountingRepainter> repainter;
  std::thread loop;

  RunningViewer(const api::Host& found, const viewer::ViewerOptions& o, viewer::Connected connected,
                viewer::ReconnectOptions options = {}) {
    shared = viewer::make_viewer_state(found.name, {0, 0});
    repainter = std::make_shared<CountingRepainter>(shared.screen);
    shared.context->set(repainter);
    viewer::ViewerConnection c;
    c.server = o.server;
    c.session = o.session;
    c.host = found;
    c.secret = viewer::viewer_secret(o, found);
    c.viewer_name = o.viewer_name;
    c.host_name = found.name;
    c.first_socket = std::move(connected.socket);
    c.relay_mode = o.relay_mode;
    c.shared = shared;
    loop = std::thread([c = std::make_shared<viewer::ViewerConnection>(std::move(c)), options] {
      viewer::viewer_reconnect_loop(std::move(*c), options);
    });
  }
  std::uint64_t frames() const {
    std::lock_guard lock(shared.screen->mu);
    return shared.screen->screen.frames;
  }
  // What the window does when it closes.
  void close() {
    shared.stop->store(true);
    shared.sender->send(engine::Quit{});
    loop.join();
  }
};

// The first connection to the host, directly to its listener's port.
inline viewer::Connected connect(const EndToEnd& e, const api::Host& found, const viewer::ViewerOptions& o) {
  viewer::ConnectSettings settings;
  settings.direct_port = e.host.port;
  viewer::ConnectResult result =
      viewer::connect_direct_or_relay(o.server, o.session, found, viewer::viewer_secret(o, found), o.relay_mode, settings);
  if (auto* failure = std::get_if<viewer::ConnectFailure>(&result)) {
    ADD_FAILURE() << failure->text;
    return {};
  }
  return std::move(std::get<viewer::Connected>(result));
}

}  // namespace viewer_test
