// Benchmark helper: the host network with a model screen on a loopback port the system chooses,
// the access key "bench-key", a bandwidth setting that never holds frames back and the given
// stream_fps (0: the default). Runs for the process's life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/tcp_stream.h"
#include "host/host_network.h"
#include "host/model_backend.h"

inline std::uint16_t start_model_host(const host::ModelOptions& model, std::uint32_t stream_fps = 0) {
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto keys = std::make_shared<host::SharedAccessKeys>();
  keys->set({"bench-key"});
  host::HostNetworkOptions options;
  options.devices = host::model_devices(model, std::make_shared<host::ModelRecord>());
  options.listen_address = "127.0.0.1";
  options.port = 0;
  options.listening = [bound](std::uint16_t port) { bound->store(port); };
  options.load_config = [stream_fps] {
    settings::Config config;
    config.stream_bandwidth_mbps = 1000;
    config.stream_fps = stream_fps;
    return config;
  };
  (void)host::start_host_network("", "", "bench", "bench-host", keys, std::make_shared<host::HostingFlag>(true), options)
      .release();
  for (int i = 0; i < 500 && bound->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return bound->load();
}
