// The viewer's receive path for a full-change frame of 64 x 64 tiles of a desktop picture (JPEG
// q75 4:2:0): open the record, decode the message and its tiles, apply it under the screen's lock,
// seal the acknowledgement. Per frame p50/p99 and the lock-hold time, on one CPU and on all.
// Then a model host streaming full change over loopback to the viewer's session client, for
// frames per second beside the probe-like client of host_stream_bench (which decodes nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "cpu_limit.h"
#include "support/desktop_frame.h"
#include "engine/remote_screen.h"
#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "host/model_backend.h"
#include "model_host.h"
#include "viewer/session_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRepetitions = 5;

// One sealed FrameUpdate record carrying every tile of the picture, each its own tile.
std::vector<std::uint8_t> full_frame_record(std::uint32_t w, std::uint32_t h, std::size_t* tiles) {
  const std::vector<std::uint8_t> picture = desktop_frame(w, h);
  const engine::TileGrid grid = engine::tile_grid(w, h);
  std::vector<engine::TileRect> rects;
  for (std::uint32_t r = 0; r < grid.rows; ++r)
    for (std::uint32_t c = 0; c < grid.cols; ++c)
      rects.push_back({c * 64, r * 64, std::min(64u, w - c * 64), std::min(64u, h - r * 64)});
  *tiles = rects.size();
  engine::FrameUpdate frame{1, w, h, engine::encode_tiles_parallel(picture, w, rects, false, 75)};
  engine::CipherState seal(engine::CipherKey{7});
  return engine::seal_record(seal, engine::encode_host_message(frame));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Args: width, height, CPUs (0: all).
void BM_ReceivePath(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  std::size_t tiles = 0;
  const std::vector<std::uint8_t> sealed = full_frame_record(w, h, &tiles);
  CpuLimit limit(static_cast<int>(state.range(2)));
  engine::CipherState receive(engine::CipherKey{7});
  engine::CipherState send(engine::CipherKey{8});
  std::mutex mu;
  engine::RemoteScreen screen;
  // The screen already has the frame's size, as after the Welcome: no frame resizes it.
  engine::apply_host_message(screen, engine::ReceivedHostMessage{engine::Welcome{w, h, "bench", ""}, 0, {}, 0});
  std::vector<double> frame_ms, lock_ms, decode_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    receive.counter = 0;  // the same record again
    auto plaintext = engine::open_record(receive, sealed);
    auto received = engine::receive_host_message(*plaintext, core::system_clock());
    decode_ms.push_back(received->decode_ms);
    const auto locked = Clock::now();
    {
      std::lock_guard lock(mu);
      engine::apply_host_message(screen, *received);
      screen.full_upload = false;  // the window took it
    }
    lock_ms.push_back(Ms(Clock::now() - locked).count());
    benchmark::DoNotOptimize(engine::seal_record(send, engine::encode_viewer_message(engine::FrameAck{1})));
    frame_ms.push_back(Ms(Clock::now() - start).count());
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["p50_ms"] = percentile(frame_ms, 0.5);
  state.counters["p99_ms"] = percentile(frame_ms, 0.99);
  state.counters["decode_p50_ms"] = percentile(decode_ms, 0.5);
  state.counters["lock_p50_ms"] = percentile(lock_ms, 0.5);
  state.counters["lock_p99_ms"] = percentile(lock_ms, 0.99);
  state.counters["fps"] = 1000.0 / percentile(frame_ms, 0.5);
}
BENCHMARK(BM_ReceivePath)
    ->ArgNames({"w", "h", "cpus"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0.5)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);


// The viewer's session client on a model host's full-change stream for 3 s per repetition.
void BM_LoopbackFullChange1080p(benchmark::State& state) {
  static const std::uint16_t port = [] {
    host::ModelOptions model;
    model.width = 1920;
    model.height = 1080;
    model.motion = host::ModelMotion::Full;
    return start_model_host(model);
  }();
  for (auto _ : state) {
    viewer::SharedScreen screen;
    viewer::TitleSlot title;
    viewer::StatusSlot status;
    viewer::ContextSlot context;
    auto [sender, receiver] = core::channel<engine::ViewerMessage>();
    viewer::ViewerSender window = sender;
    auto session = std::async(std::launch::async, [&, s = std::move(sender), r = std::move(receiver)]() mutable {
      return viewer::run_viewer_session(engine::tcp_connect("127.0.0.1", port).value(), "bench-key",
                                        engine::Hello{0, 0, false, "bench"}, std::move(s), std::move(r), screen,
                                        "bench", title, status, context);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::uint64_t frames, bytes;
    {
      std::lock_guard lock(screen.mu);
      frames = screen.screen.frames;
      bytes = screen.screen.bytes;
    }
    window.send(engine::Quit{});
    (void)session.get();
    state.counters["fps"] = static_cast<double>(frames) / 3;
    state.counters["Mbit/s"] = static_cast<double>(bytes) * 8 / 3 / 1e6;
  }
}
BENCHMARK(BM_LoopbackFullChange1080p)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond);

}  // namespace
