// Screen capture: one 1080p picture by XShm (with XDamage) and by XGetImage. Needs an X server of
// 1920 x 1080 at depth 24, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/platform_capture_bench
// Every iteration first changes one pixel (or, in the full-change case, fills the whole screen),
// so that XShm always has a new picture to give. The previous picture is given back as the host
// does, so XShm copies only what changed into a buffer it already has.
#include <benchmark/benchmark.h>

#include <optional>

#include <X11/Xlib.h>
#undef Status

#include "platform/screen_capturer.h"

namespace {

constexpr double kWarmUpSeconds = 0.3;
constexpr int kRepetitions = 5;

void capture(benchmark::State& state, bool shm, bool full_change = false) {
  Display* painter = XOpenDisplay(nullptr);
  if (!painter) {
    state.SkipWithError("no X display (run under xvfb-run)");
    return;
  }
  if (DisplayWidth(painter, 0) != 1920 || DisplayHeight(painter, 0) != 1080) {
    state.SkipWithError("the screen is not 1920 x 1080");
    XCloseDisplay(painter);
    return;
  }
  auto capturer = shm ? platform::open_xshm_capturer() : platform::open_xgetimage_capturer();
  if (!capturer) {
    state.SkipWithError(capturer.error().message.c_str());
    XCloseDisplay(painter);
    return;
  }
  GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
  unsigned long colour = 0;
  std::optional<platform::ScreenFrame> previous;
  for (auto _ : state) {
    XSetForeground(painter, gc, ++colour & 0xffffff);
    if (full_change)
      XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 0, 1920, 1080);
    else
      XDrawPoint(painter, DefaultRootWindow(painter), gc, 7, 7);
    XSync(painter, False);
    auto frame = (*capturer)->capture();
    while (frame && !*frame) frame = (*capturer)->capture();  // the damage event may lag
    if (!frame) {
      state.SkipWithError(frame.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize((*frame)->pixels.data());
    if (previous) (*capturer)->recycle(std::move(*previous));
    previous = std::move(**frame);
  }
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
}

void BM_CaptureXShm(benchmark::State& state) { capture(state, true); }
void BM_CaptureXGetImage(benchmark::State& state) { capture(state, false); }
void BM_CaptureXShmFullChange(benchmark::State& state) { capture(state, true, true); }

BENCHMARK(BM_CaptureXShm)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureXShmFullChange)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CaptureXGetImage)->Unit(benchmark::kMillisecond)->MinWarmUpTime(kWarmUpSeconds)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
