// The host's work for one viewer input message on an X display, from the record's plaintext to
// the events handed to the X server: decode, input sink, held-key record and XTest. The wheel
// message of the largest value shows that no message costs the host more than a few
// milliseconds. Needs an X server, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/host_input_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "core/clock.h"
#include "engine/session_messages.h"
#include "host/input_sink.h"
#include "host/x11_host_backend.h"
#include "platform/display_connection.h"

namespace {

constexpr double kWarmUpSeconds = 0.3;
constexpr int kRepetitions = 5;

void inject(benchmark::State& state, const engine::ViewerMessage& message) {
  platform::prepare_display_connections();
  auto devices = host::x11_devices({})();
  if (!devices) {
    state.SkipWithError(devices.error().message.c_str());
    return;
  }
  auto injector = std::make_shared<host::InputInjector>(std::move(devices->input));
  host::InputSink sink(injector, core::system_clock(), [] { return settings::Config{}; });
  const std::vector<std::uint8_t> plaintext = engine::encode_viewer_message(message);
  for (auto _ : state) {
    auto decoded = engine::decode_viewer_message(plaintext);
    sink.call(*decoded);
  }
}

void BM_WheelOfLargestValue(benchmark::State& state) {
  inject(state, engine::Wheel{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()});
}
void BM_MouseMove(benchmark::State& state) { inject(state, engine::MouseMove{100, 100}); }

BENCHMARK(BM_WheelOfLargestValue)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_MouseMove)->Unit(benchmark::kMicrosecond)->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
