// A development host with the model screen against a probe-like viewer over loopback: frames per
// second and Mbit/s of a full-change 1080p stream and of a small-change stream (a moving bar),
// with the frame rate and the bandwidth settings at their maximum (240 fps, 1000 Mbit/s). Each
// repetition runs one session for 3 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <variant>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "host/host_network.h"
#include "host/model_backend.h"
#include "model_host.h"

namespace {

constexpr auto kRun = std::chrono::seconds(3);

// A 1080p model screen of that motion, with the key "bench-key".
std::uint16_t start_host(host::ModelMotion motion) {
  host::ModelOptions model;
  model.width = 1920;
  model.height = 1080;
  model.motion = motion;
  return start_model_host(model, 240);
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
