// Test fixture for end-to-end host tests: the host network on a loopback port the system chose, with the
// model backend or any other, logging into a temporary ProgramData folder; and the probe run
// against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until the condition holds; the limit is generous, as a loaded machine (or Wine, tearing
// down a flood of connection threads) may take many seconds.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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
  std::uint16_t port = 0;  // the port the system chose for the listener
  std::unique_ptr<host::HostNetwork> network;

  // The model backend; `record` sees what it is asked to do.
  explicit TestHost(host::ModelOptions model = {}, std::string server_url = "", std::string token = "",
                    std::chrono::milliseconds hello_timeout = std::chrono::seconds(20)) {
    start(host::model_devices(model, record), server_url, token, hello_timeout);
  }
  // Another backend; `record` stays empty.
  explicit TestHost(host::SessionDevicesFactory devices) { start(std::move(devices), "", "", std::chrono::seconds(20)); }
  // Another backend at `fps` frames a second, each session's frame steps shown to `observer`.
  TestHost(host::SessionDevicesFactory devices, std::uint32_t fps,
           std::function<void(const host::FrameStepTimes&)> observer)
      : observer_(std::move(observer)) {
    config_.stream_fps = fps;
    start(std::move(devices), "", "", std::chrono::seconds(20));
  }
  // Another backend, with a server to poll for relay offers.
  TestHost(const std::string& server_url, const std::string& token, host::SessionDevicesFactory devices) {
    start(std::move(devices), server_url, token, std::chrono::seconds(20));
  }
  // The model backend with this many pending places on the direct road, and a server to poll.
  // None: as many as the host gives itself for its descriptor limit.
  struct PendingPlaces {
    explicit PendingPlaces(std::optional<std::uint32_t> n) : count(n) {}
    std::optional<std::uint32_t> count;
  };
  // `adjust`, when given, changes the network's options last.
  TestHost(PendingPlaces places, std::string server_url = "", std::string token = "",
           std::function<void(host::HostNetworkOptions&)> adjust = {})
      : pending_limit_(places.count), adjust_(std::move(adjust)) {
    start(host::model_devices({}, record), server_url, token, std::chrono::seconds(20));
  }
  // The model backend with the settings the program itself loads: the files under the temporary
  // ProgramData folder.
  struct FileSettings {};
  explicit TestHost(FileSettings) : file_settings_(true) {
    start(host::model_devices({}, record), "", "", std::chrono::seconds(20));
  }
  // The model backend with settings of the test's own (drive-share connections read them: owner
  // key, shared folders) and a drive-share handshake time-out; `adjust`, when given, changes the
  // network's options last.
  TestHost(settings::Config config, std::chrono::milliseconds drive_handshake_timeout,
           std::chrono::milliseconds drive_keep_alive_timeout = std::chrono::seconds(60),
           std::chrono::milliseconds drive_header_timeout = std::chrono::seconds(30),
           std::function<void(host::HostNetworkOptions&)> adjust = {})
      : config_(std::move(config)),
        drive_handshake_timeout_(drive_handshake_timeout),
        drive_keep_alive_timeout_(drive_keep_alive_timeout),
        drive_header_timeout_(drive_header_timeout),
        adjust_(std::move(adjust)) {
    start(host::model_devices({}, record), "", "", std::chrono::seconds(20));
  }
  // The network ends (its sessions and connections, its threads joined) before the environment
  // it logs with goes.
  ~TestHost() { network.reset(); }

  std::uint32_t sessions() const { return network->session_count(); }
  std::uint32_t pending() const { return network->pending_count(); }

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
  std::function<void(const host::FrameStepTimes&)> observer_;
  std::chrono::milliseconds drive_handshake_timeout_{20'000};
  std::chrono::milliseconds drive_keep_alive_timeout_{60'000};
  std::chrono::milliseconds drive_header_timeout_{30'000};
  std::optional<std::uint32_t> pending_limit_;
  std::function<void(host::HostNetworkOptions&)> adjust_;
  bool file_settings_ = false;

  void start(host::SessionDevicesFactory devices, const std::string& server_url, const std::string& token,
             std::chrono::milliseconds hello_timeout) {
    // The HTTP library's one-time set-up is done here, on the test's own thread: done first by the
    // relay poll thread, it could race with another test's.
    { api::HttpAgent warm_up; }
    keys->set({"owner-key", "guest-key"});
    host::HostNetworkOptions options;
    options.devices = std::move(devices);
    options.listen_address = "127.0.0.1";
    // The listener takes a port the system chooses and tells it: no other process can take it
    // between a look for a free port and the bind.
    options.port = 0;
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    options.listening = [bound](std::uint16_t chosen) { bound->store(chosen); };
    options.relay_poll_interval = std::chrono::milliseconds(100);
    if (!file_settings_) options.load_config = [config = config_] { return config; };
    options.hello_timeout = hello_timeout;
    // One limit per stage before a key is proven, whatever the connection turns out to be.
    options.handshake_limit = std::min(hello_timeout, drive_handshake_timeout_);
    options.drive_keep_alive_timeout = drive_keep_alive_timeout_;
    options.drive_header_timeout = drive_header_timeout_;
    options.frame_step_observer = observer_;
    options.pending_limit = pending_limit_;
    if (adjust_) adjust_(options);
    auto started = host::HostNetwork::start(server_url, token, "host-peer", "dev-host", keys, hosting, options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    network = std::move(*started);
    EXPECT_TRUE(eventually([&] { return bound->load() != 0; }, std::chrono::seconds(60)));
    port = bound->load();
  }
};

struct ProbeRun {
  int code = 0;
  std::string report;
  std::filesystem::path picture;
};

// The probe with `key` for two seconds from its first frame (unless `extra` says otherwise), its
// picture saved as shot.png in the host's folder.
inline ProbeRun probe(const TestHost& host, const std::string& key, std::vector<std::string> extra = {}) {
  ProbeRun run;
  run.picture = host.dir.path() / "shot.png";
  std::vector<std::string> args = {"quillmere.exe", "--probe", "127.0.0.1", "--secret-file",
                                   host.key_file(key).string(), "--out", run.picture.string()};
  // The probe takes the first --hold: the caller's, if it gives one.
  if (std::find(extra.begin(), extra.end(), "--hold") == extra.end()) extra.insert(extra.end(), {"--hold", "2"});
  args.insert(args.end(), extra.begin(), extra.end());
  host::ProbeSettings settings = host::read_probe_settings(args, 1);
  // However long a loaded machine (or ThreadSanitizer) takes to the first frame, the hold starts
  // with it.
  settings.first_frame_wait = std::chrono::seconds(120);
  run.code = host::run_probe(settings, host.port);
  run.report = read_text(run.picture.string() + ".txt");
  return run;
}

}  // namespace host_test
