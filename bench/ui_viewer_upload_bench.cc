// The viewer window's texture upload of a 1920 x 1080 remote frame under the machine's OpenGL
// (Mesa llvmpipe under Xvfb): the whole frame, against the partial uploads of 3 and of 64 changed
// 64 x 64 tiles, in ms per frame (glFinish included). The upload passes per change of the frame
// counter are counted while the window repaints four times per change (at most 1). Needs an X
// server, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/ui_viewer_upload_bench
#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>

#include <memory>

#include "support/desktop_frame.h"
#include "engine/remote_screen.h"
#include "ui/gui_window.h"
#include "ui/remote_texture.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kRepetitions = 5;
constexpr int kRepaintsPerChange = 4;

// One hidden window for the whole run: its GL context holds the textures.
ui::GuiWindow* window() {
  static std::unique_ptr<ui::GuiWindow> w = [] {
    ui::GuiWindowOptions o;
    o.app_name = "upload bench";
    o.title = "upload bench";
    o.visible = false;
    auto opened = ui::GuiWindow::open(o);
    return opened.ok() ? std::move(*opened) : nullptr;
  }();
  return w.get();
}

// `count` tiles spread over the frame (0: the whole frame each time).
std::vector<engine::TileRect> tiles(int count) {
  std::vector<engine::TileRect> rects;
  const std::uint32_t cols = kWidth / 64, rows = kHeight / 64;
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i) * 37 % (cols * rows);
    rects.push_back({n % cols * 64, n / cols * 64, 64, 64});
  }
  return rects;
}

// Arg: changed tiles per frame (0: whole frame).
void BM_Upload(benchmark::State& state) {
  if (window() == nullptr) {
    state.SkipWithError("no OpenGL window (is DISPLAY set?)");
    return;
  }
  engine::RemoteScreen screen;
  screen.width = kWidth;
  screen.height = kHeight;
  screen.pixels = desktop_frame(kWidth, kHeight);
  ui::RemoteTexture texture;
  std::uint64_t frames = 1;
  texture.update(screen, frames);  // the first, whole upload creates the texture
  glFinish();
  const std::vector<engine::TileRect> changed = tiles(static_cast<int>(state.range(0)));
  std::uint64_t changes = 0;
  const std::uint64_t passes_before = texture.passes();
  for (auto _ : state) {
    ++frames;
    ++changes;
    if (changed.empty()) screen.full_upload = true;
    else screen.dirty = changed;
    // The window repaints more often than frames arrive; only the first repaint uploads.
    for (int repaint = 0; repaint < kRepaintsPerChange; ++repaint)
      if (texture.stale(frames)) texture.update(screen, frames);
    glFinish();
  }
  state.counters["passes_per_change"] =
      static_cast<double>(texture.passes() - passes_before) / static_cast<double>(std::max<std::uint64_t>(changes, 1));
  state.counters["MB_per_frame"] =
      (changed.empty() ? double{kWidth} * kHeight : 64.0 * 64.0 * static_cast<double>(changed.size())) * 4 / 1e6;
  state.SetLabel(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
}

BENCHMARK(BM_Upload)->ArgName("tiles")->Arg(0)->Arg(3)->Arg(64)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace
