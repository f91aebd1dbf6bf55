// Test fixture for end-to-end host tests: the host network on a free loopback port, with the
// model backend or any other, logging into a temporary ProgramData folder; and the probe run
// against it.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "engine/tcp_stream.h"
#include "host/host_network.h"
#include "host/model_backend.h"
#include "host/probe.h"
#include "support/temp_env.h"

namespace host_test {

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  auto listener = engine::TcpListener::bind("127.0.0.1", 0);
  return listener->port();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The host network with the keys "owner-key" (the owner's) and "guest-key", a bandwidth that
// never holds frames back, and a relay poll every 100 ms when a server is given.
struct TestHost {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", dir.path().string()};
  std::shared_ptr<host::ModelRecord> record = std::make_shared<host::ModelRecord>();
  std::shared_ptr<host::SharedAccessKeys> keys = std::make_shared<host::SharedAccessKeys>();
  std::shared_ptr<host::HostingFlag> hosting = std::make_shared<host::HostingFlag>(true);
  std::uint16_t port = free_port();

  // The model backend; `record` sees what it is asked to do.
  explicit TestHost(host::ModelOptions model = {}, std::string server_url = "", std::string token = "",
                    std::chrono::milliseconds hello_timeout = std::chrono::seconds(20)) {
    start(host::model_devices(model, record), server_url, token, hello_timeout);
  }
  // Another backend; `record` stays empty.
  explicit TestHost(host::SessionDevicesFactory devices) { start(std::move(devices), "", "", std::chrono::seconds(20)); }
  // Another backend, with a server to poll for relay offers.
  TestHost(const std::string& server_url, const std::string& token, host::SessionDevicesFactory devices) {
    start(std::move(devices), server_url, token, std::chrono::seconds(20));
  }
  // The model backend with settings of the test's own (drive-share connections read them: owner
  // key, shared folders) and a drive-share handshake time-out.
  TestHost(settings::Config config, std::chrono::milliseconds drive_handshake_timeout)
      : config_(std::move(config)), drive_handshake_timeout_(drive_handshake_timeout) {
    start(host::model_devices({}, record), "", "", std::chrono::seconds(20));
  }
  // The network's threads run on (they are detached), but its sessions and connections have
  // ended before the environment they log with goes: the next host of the test changes it.
  ~TestHost() {
    eventually([] { return host::active_session_count() == 0 && host::pending_connection_count() == 0; },
               std::chrono::seconds(30));
  }

  std::string log() const { return read_text(dir.path() / "Quillmere" / "quillmere.log"); }
  std::filesystem::path key_file(const std::string& key) const {
    auto path = dir.path() / ("key-" + key);
    std::ofstream(path) << key << "\n";
    return path;
  }

 private:
  settings::Config config_ = [] {
    settings::Config config;
    config.stream_bandwidth_mbps = 1000;
    return config;
  }();
  std::chrono::milliseconds drive_handshake_timeout_{20'000};

  void start(host::SessionDevicesFactory devices, const std::string& server_url, const std::string& token,
             std::chrono::milliseconds hello_timeout) {
    // The counts and the log limits are per process: a test that runs after others in one process
    // starts from what they left.
    EXPECT_TRUE(eventually([] {
      return host::active_session_count() == 0 && host::pending_connection_count() == 0;
    }));
    host::reset_peer_line_limits();
    // The network's threads are never joined and outlive the test. The HTTP library's one-time set-up
    // is done here, on the test's own thread: done first by the relay poll thread of a short test,
    // it raced with the library's clean-up at the end of the process.
    { api::HttpAgent warm_up; }
    keys->set({"owner-key", "guest-key"});
    host::HostNetworkOptions options;
    options.devices = std::move(devices);
    options.listen_address = "127.0.0.1";
    options.port = port;
    options.relay_poll_interval = std::chrono::milliseconds(100);
    options.load_config = [config = config_] { return config; };
    options.hello_timeout = hello_timeout;
    options.drive_handshake_timeout = drive_handshake_timeout_;
    host::start_host_network(server_url, token, "host-peer", "dev-host", keys, hosting, options);
    std::unique_ptr<engine::TcpStream> check;
    EXPECT_TRUE(eventually([&] {
      auto socket = engine::tcp_connect("127.0.0.1", port);
      if (socket) check = std::move(*socket);
      return check != nullptr;
    }));
    if (!check) return;
    // The connection that found the listener goes the session road (it sends nothing) and is
    // counted there for a while: a test that counts sessions or waits for one starts after it has
    // left. The host closes it once the handshake has failed; the counts drop right after.
    ::shutdown(check->fd(), SHUT_WR);
    EXPECT_TRUE(check->set_read_timeout(std::chrono::seconds(60)).ok());
    std::uint8_t byte;
    while (check->read(std::span(&byte, 1)).value_or(0) > 0) {
    }
    EXPECT_TRUE(eventually([] {
      return host::active_session_count() == 0 && host::pending_connection_count() == 0;
    }));
  }
};

struct ProbeRun {
  int code = 0;
  std::string report;
  std::filesystem::path picture;
};

// The probe with `key` for four seconds (unless `extra` says otherwise), its picture saved as
// shot.png in the host's folder.
inline ProbeRun probe(const TestHost& host, const std::string& key, std::vector<std::string> extra = {}) {
  ProbeRun run;
  run.picture = host.dir.path() / "shot.png";
  std::vector<std::string> args = {"quillmere.exe", "--probe", "127.0.0.1", "--secret-file",
                                   host.key_file(key).string(), "--out", run.picture.string()};
  // The probe takes the first --hold: the caller's, if it gives one. Four seconds leave room for
  // the first frame on a loaded machine or under ThreadSanitizer, where it may take two.
  if (std::find(extra.begin(), extra.end(), "--hold") == extra.end()) extra.insert(extra.end(), {"--hold", "4"});
  args.insert(args.end(), extra.begin(), extra.end());
  run.code = host::run_probe(host::read_probe_settings(args, 1), host.port);
  run.report = read_text(run.picture.string() + ".txt");
  return run;
}

}  // namespace host_test
