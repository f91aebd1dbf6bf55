// Test fixture for drive-share connections through the host network: a share tree whose Docs
// folder the settings share under the owner key "owner-key", served by the host network on a free
// loopback port (as root, with the rights of a session user of the test's own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "drive/share_tree.h"
#include "engine/tcp_stream.h"
#include "host/test_host.h"
#include "support/serving_user.h"

namespace host_test {

// A host whose settings share the Docs folder of a share tree under the owner key "owner-key".
struct DriveHost {
  drive_test::ShareTree tree;
  test_support::ServingUser user{tree.root()};
  TestHost host;

  explicit DriveHost(bool with_shares = true, std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20),
                     std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(60),
                     std::chrono::milliseconds header_timeout = std::chrono::seconds(30),
                     std::function<void(host::HostNetworkOptions&)> adjust = {})
      : host(config(with_shares), handshake_timeout, keep_alive_timeout, header_timeout, std::move(adjust)) {
    user.give(tree.root() / "docs", tree.root());
  }
  settings::Config config(bool with_shares) const {
    settings::Config config;
    config.owner_key = "owner-key";
    if (with_shares) config.drive_shares = {{"Docs", (tree.root() / "docs").string(), false}};
    return config;
  }
  std::unique_ptr<engine::TcpStream> connect() const {
    auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
    EXPECT_TRUE(socket->set_read_timeout(std::chrono::seconds(60)).ok());
    return socket;
  }
  std::string log() const { return host.log(); }
};

}  // namespace host_test
