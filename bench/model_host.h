// Benchmark helper: the host network with a model screen on a free loopback port, the access key
// "bench-key" and a bandwidth setting that never holds frames back. Runs for the process's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/tcp_stream.h"
#include "host/host_network.h"
#include "host/model_backend.h"

inline std::uint16_t start_model_host(const host::ModelOptions& model) {
  const std::uint16_t port = engine::TcpListener::bind("127.0.0.1", 0)->port();
  auto keys = std::make_shared<host::SharedAccessKeys>();
  keys->set({"bench-key"});
  host::HostNetworkOptions options;
  options.devices = host::model_devices(model, std::make_shared<host::ModelRecord>());
  options.listen_address = "127.0.0.1";
  options.port = port;
  options.load_config = [] {
    settings::Config config;
    config.stream_bandwidth_mbps = 1000;
    return config;
  };
  host::start_host_network("", "", "bench", "bench-host", keys, std::make_shared<host::HostingFlag>(true), options);
  for (int i = 0; i < 100 && !engine::tcp_connect("127.0.0.1", port).ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return port;
}
