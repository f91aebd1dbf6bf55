// A development host with the model screen against a probe-like viewer over loopback: frames per
// second and Mbit/s of a full-change 1080p stream and of a small-change stream (a moving bar),
// with the bandwidth setting at its maximum. Each repetition runs one session for 3 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <variant>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "host/host_network.h"
#include "host/model_backend.h"

namespace {

constexpr auto kRun = std::chrono::seconds(3);

std::uint16_t start_host(host::ModelMotion motion) {
  const std::uint16_t port = engine::TcpListener::bind("127.0.0.1", 0)->port();
  auto keys = std::make_shared<host::SharedAccessKeys>();
  keys->set({"bench-key"});
  host::ModelOptions model;
  model.width = 1920;
  model.height = 1080;
  model.motion = motion;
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

void stream(benchmark::State& state, host::ModelMotion motion) {
  static std::uint16_t full_port = 0, bar_port = 0;
  std::uint16_t& port = motion == host::ModelMotion::Full ? full_port : bar_port;
  if (port == 0) port = start_host(motion);
  for (auto _ : state) {
    auto socket = engine::tcp_connect("127.0.0.1", port).value();
    auto keys = engine::viewer_handshake(*socket, "bench-key").value();
    (void)engine::write_record(keys.viewer_to_host, *socket, engine::encode_viewer_message(engine::Hello{0, 0, false, "bench"}));
    std::uint64_t frames = 0, bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kRun) {
      auto record = engine::read_record(keys.host_to_viewer, *socket);
      if (!record.ok()) break;
      auto message = engine::decode_host_message(*record);
      if (!message.ok()) break;
      if (auto* frame = std::get_if<engine::FrameUpdate>(&*message)) {
        ++frames;
        bytes += record->size();
        (void)engine::write_record(keys.viewer_to_host, *socket,
                                   engine::encode_viewer_message(engine::FrameAck{frame->frame_no}));
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)engine::write_record(keys.viewer_to_host, *socket, engine::encode_viewer_message(engine::Quit{}));
    state.counters["fps"] = static_cast<double>(frames) / seconds;
    state.counters["Mbit/s"] = static_cast<double>(bytes) * 8 / seconds / 1e6;
  }
}

void BM_FullChange1080p(benchmark::State& state) { stream(state, host::ModelMotion::Full); }
void BM_SmallChange1080p(benchmark::State& state) { stream(state, host::ModelMotion::Bar); }

BENCHMARK(BM_FullChange1080p)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);
BENCHMARK(BM_SmallChange1080p)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond);

}  // namespace
