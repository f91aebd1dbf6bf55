// The built-in main window at rest: the real window (GLFW, OpenGL), signed in to the stand-in
// server with 256 computers in the account and hosting on, left without input. Its start (sign-in,
// the list, the host network, the font atlas made again for the names that came) is given 10 s
// from the first frame, and its CPU time is reported apart (start_cpu_ms, from the process's start);
// then the window rests for 30 s: the process's CPU time over them as a share of one core, the
// frames drawn in them, and the time from the window's start to its first frame. Run by hand on an X display (for example under Xvfb):
//
//   Xvfb :77 -screen 0 1920x1080x24 & DISPLAY=:77 build/bench/ui_window_bench
//
// Each run measures one window (the host network runs once per process): run it three times and
// take the medians. Targets: under 1% of one core and about one frame a second.
// BM_WindowCctv measures the CCTV tab (see below); pick one with --benchmark_filter.
//
// BM_ComputersTabWhileUsed shows the same window's computers tab while xdotool scrolls the tiles
// and types into the search field for 15 s, and reports the median and 95th percentile of the time
// between frames, the font atlas's size, the resident memory and the time to the first frame.
// Targets: p95 under 16 ms, atlas at most 32 MB, first frame within 1 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <imgui.h>

#include "api/api_client.h"
#include "engine/tcp_stream.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config.h"
#include "ui/app_state.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRest = std::chrono::seconds(30);
constexpr auto kSettle = std::chrono::seconds(10);  // what the start does is over by then

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uint16_t free_port() {
  auto listener = engine::TcpListener::bind("0.0.0.0", 0);
  return listener ? listener->port() : 0;
}

// The folders of one benchmark and the stand-in server as a process of its own (so its work is not
// counted) with the bench account and `seeds` computers, signed in.
struct BenchSetup {
  fs::path dir;
  std::optional<int> server;
  std::string url, token;
  const char* error = nullptr;

  BenchSetup(const char* name, int seeds) {
    if (!::getenv("DISPLAY")) {
      error = "no DISPLAY: run it on an X display (Xvfb)";
      return;
    }
    dir = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    fs::create_directories(dir / "ad" / "Quillmere");
    ::setenv("APPDATA", (dir / "ad").c_str(), 1);
    ::setenv("ProgramData", (dir / "pd").c_str(), 1);
    ::setenv("QUILLMERE_TEST_DIRECT_PORT", std::to_string(free_port()).c_str(), 1);
    const std::uint16_t server_port = free_port();
    platform::SpawnOptions quiet;
    quiet.die_with_parent = true;
    quiet.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto spawned = platform::spawn_process(
        QM_DEVSERVER,
        {"--port", std::to_string(server_port), "--relay-port", std::to_string(free_port()), "--account",
         "bench@example.com:benchpass:Bench", "--seed-computers", std::to_string(seeds) + ":bench@example.com"},
        quiet);
    if (!spawned) {
      error = "the stand-in server did not start";
      return;
    }
    server = *spawned;
    url = "http://127.0.0.1:" + std::to_string(server_port);
    for (int i = 0; i < 100 && token.empty(); ++i) {
      auto reply = api::api_call(api::request::Login{url, "bench@example.com", "benchpass", std::nullopt});
      if (auto* auth = std::get_if<api::reply::Auth>(&reply)) token = auth->auth.session_id;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (token.empty()) error = "could not sign in to the stand-in server";
  }
  ~BenchSetup() {
    if (server) {
      ::kill(*server, SIGTERM);
      (void)platform::wait_process(*server);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // Skips the benchmark with the reason when the set-up failed.
  bool ready(benchmark::State& state) const {
    if (error) state.SkipWithError(error);
    return !error;
  }
  // The defaults with the bench account signed in.
  settings::Config signed_in() const {
    settings::Config c = settings::config_defaults();
    c.server_url = url;
    c.session_id = token;
    return c;
  }
  void write_config(const settings::Config& c) const {
    (void)platform::write_file_atomic(dir / "ad" / "Quillmere" / "config.json", settings::config_to_json(c).value(),
                                      0600);
  }
};

void BM_WindowAtRest(benchmark::State& state) {
  BenchSetup setup("qm-window-bench-", 256);
  if (!setup.ready(state)) return;
  for (auto _ : state) {
    settings::Config c = setup.signed_in();
    c.host_enabled = true;
    c.host_choice_made = true;
    setup.write_config(c);

    // Frames are counted where the frame asks for a server move (once per frame); the window is
    // closed through the hand-over check once the rest is over.
    const auto start = Clock::now();
    const double cpu_at_start = cpu_seconds();
    std::optional<Clock::time_point> first_frame;
    double cpu_at_rest = 0, cpu_at_end = 0;
    std::uint64_t frames = 0, frames_at_rest = 0, frames_at_end = 0;
    bool resting = false, over = false;
    ui::WindowServices services = ui::real_window_services();
    auto take = services.take_pending_server_url;
    services.take_pending_server_url = [&] {
      const auto now = Clock::now();
      if (!first_frame) first_frame = now;
      ++frames;
      if (!resting && now - *first_frame >= kSettle) {
        resting = true;
        frames_at_rest = frames - 1;
        cpu_at_rest = cpu_seconds();
      }
      if (resting && !over && now - *first_frame >= kSettle + kRest) {
        over = true;
        frames_at_end = frames - 1;
        cpu_at_end = cpu_seconds();
      }
      return take();
    };
    services.find_ui_executable = [&]() -> std::optional<fs::path> {
      if (over) return fs::path("/bin/true");
      return std::nullopt;
    };
    services.start_program = [](const fs::path&, const std::vector<std::string>&,
                                const std::map<std::string, std::optional<std::string>>&) { return true; };
    ui::run_builtin_window(ui::GuiOptions{}, {"quillmere.exe"}, std::move(services));

    const double rest = std::chrono::duration<double>(kRest).count();
    state.counters["cpu_percent"] = (cpu_at_end - cpu_at_rest) / rest * 100.0;
    state.counters["frames_per_30s"] = static_cast<double>(frames_at_end - frames_at_rest);
    state.counters["start_cpu_ms"] = (cpu_at_rest - cpu_at_start) * 1000.0;
    state.counters["first_frame_ms"] =
        std::chrono::duration<double, std::milli>(first_frame.value_or(start) - start).count();
  }
}

BENCHMARK(BM_WindowAtRest)->Iterations(1)->Unit(benchmark::kSecond);

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Least-squares slope of y over x.
double slope(const std::vector<std::pair<double, double>>& xy) {
  double n = static_cast<double>(xy.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : xy) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The CCTV tab at 4 x 4 with 16 live pictures from the stand-in server (each changes every 2 s):
// the window's CPU share, frames a second, median and p95 frame time (from the frame's start to
// the end of its drawing), and the resident memory after 30 s of warm-up and at the end
// (QM_CCTV_BENCH_SECONDS, 600 by default). Resident memory and the bytes the allocator has handed
// out are sampled every 5 s; their slopes (MiB a minute) tell steady growth from the allocator's
// ups and downs. Target: p95 under 16 ms, memory flat.
void BM_WindowCctv(benchmark::State& state) {
  // 24 seeded computers: 18 online, of which two show no picture (403, 204); those two are
  // hidden, which leaves 16 online computers with pictures on the first page.
  BenchSetup setup("qm-cctv-bench-", 24);
  if (!setup.ready(state)) return;
  const char* seconds_text = ::getenv("QM_CCTV_BENCH_SECONDS");
  const auto run_for = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 600);
  for (auto _ : state) {
    settings::Config c = setup.signed_in();
    c.cctv_grid = 4;
    char hidden[32];
    for (int i : {5, 6}) {
      std::snprintf(hidden, sizeof hidden, "Seed%022d", i);
      c.cctv_hidden.push_back(hidden);
    }
    setup.write_config(c);
    const auto start = Clock::now();
    constexpr auto kWarmUp = std::chrono::seconds(30);
    std::vector<double> frame_ms;
    double cpu_from = 0, cpu_to = 0;
    long rss_from = 0, rss_to = 0;
    std::vector<std::pair<double, double>> rss_mib, heap_mib;
    Clock::time_point next_sample = start + kWarmUp;
    std::uint64_t frames = 0;
    bool measuring = false, over = false;
    ui::WindowServices services = ui::real_window_services();
    services.frame_timed = [&](Clock::duration took) {
      const auto now = Clock::now();
      if (!measuring && now - start >= kWarmUp) {
        measuring = true;
        cpu_from = cpu_seconds();
        rss_from = resident_kib();
      }
      if (!measuring || over) return;
      frame_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
      ++frames;
      if (now >= next_sample) {
        next_sample += std::chrono::seconds(5);
        const double minute = std::chrono::duration<double>(now - start - kWarmUp).count() / 60.0;
        const struct mallinfo2 heap = ::mallinfo2();
        rss_mib.emplace_back(minute, static_cast<double>(resident_kib()) / 1024.0);
        heap_mib.emplace_back(minute, static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0));
      }
      if (now - start >= kWarmUp + run_for) {
        over = true;
        cpu_to = cpu_seconds();
        rss_to = resident_kib();
      }
    };
    services.find_ui_executable = [&]() -> std::optional<fs::path> {
      if (over) return fs::path("/bin/true");
      return std::nullopt;
    };
    services.start_program = [](const fs::path&, const std::vector<std::string>&,
                                const std::map<std::string, std::optional<std::string>>&) { return true; };
    ui::GuiOptions options;
    options.start_tab = "cctv";
    ui::run_builtin_window(std::move(options), {"quillmere.exe"}, std::move(services));
    const double seconds = std::chrono::duration<double>(run_for).count();
    state.counters["cpu_percent"] = (cpu_to - cpu_from) / seconds * 100.0;
    state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["frame_ms_median"] = percentile(frame_ms, 0.5);
    state.counters["frame_ms_p95"] = percentile(frame_ms, 0.95);
    state.counters["rss_mib_start"] = static_cast<double>(rss_from) / 1024.0;
    state.counters["rss_mib_end"] = static_cast<double>(rss_to) / 1024.0;
    state.counters["rss_mib_per_min"] = slope(rss_mib);
    state.counters["heap_mib_end"] = heap_mib.empty() ? 0 : heap_mib.back().second;
    state.counters["heap_mib_per_min"] = slope(heap_mib);
  }
}

BENCHMARK(BM_WindowCctv)->Iterations(1)->Unit(benchmark::kSecond);

// Window services that call `on_frame` once per frame and close the window (through the hand-over
// check) once `over` is set.
ui::WindowServices counting_services(std::function<void()> on_frame, const bool& over) {
  ui::WindowServices services = ui::real_window_services();
  auto take = services.take_pending_server_url;
  services.take_pending_server_url = [take, on_frame = std::move(on_frame)] {
    on_frame();
    return take();
  };
  services.find_ui_executable = [&over]() -> std::optional<fs::path> {
    if (over) return fs::path("/bin/true");
    return std::nullopt;
  };
  services.start_program = [](const fs::path&, const std::vector<std::string>&,
                              const std::map<std::string, std::optional<std::string>>&) { return true; };
  return services;
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void xdotool(const std::vector<std::string>& args) {
  platform::SpawnOptions quiet;
  quiet.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)platform::run_capture("/usr/bin/xdotool", args, quiet);
}

// The user: scrolls the tiles down and up, then types a search and takes it back, for 15 s. Each
// step is one xdotool run whose events come 2 ms apart, so that input is always waiting while it
// runs: `busy` is set during those runs, and the gaps between frames then are frame times.
void play_user(const std::atomic<bool>& stop, std::atomic<bool>& busy) {
  const auto end = Clock::now() + std::chrono::seconds(15);
  auto burst = [&](const std::vector<std::string>& args) {
    busy = true;
    xdotool(args);
    busy = false;
  };
  while (!stop && Clock::now() < end) {
    xdotool({"mousemove", "600", "520"});
    burst({"click", "--repeat", "40", "--delay", "2", "5"});
    burst({"click", "--repeat", "40", "--delay", "2", "4"});
    xdotool({"mousemove", "938", "40", "click", "1"});
    burst({"type", "--delay", "2", "Seed 12"});
    burst({"key", "--repeat", "7", "--delay", "2", "BackSpace"});
  }
}

void BM_ComputersTabWhileUsed(benchmark::State& state) {
  if (!fs::exists("/usr/bin/xdotool")) {
    state.SkipWithError("xdotool is not installed");
    return;
  }
  BenchSetup setup("qm-window-bench-computers-", 256);
  if (!setup.ready(state)) return;
  for (auto _ : state) {
    settings::Config c = setup.signed_in();
    c.host_enabled = true;
    c.host_choice_made = true;
    setup.write_config(c);
    const auto start = Clock::now();
    std::optional<Clock::time_point> first_frame, last_frame;
    std::vector<double> gaps_ms;
    std::atomic<bool> playing{false}, stop{false}, busy{false};
    bool busy_before = false;
    bool over = false;
    std::uint64_t atlas_bytes = 0, rss = 0;
    std::thread user;
    auto on_frame = [&] {
      const auto now = Clock::now();
      if (!first_frame) {
        first_frame = now;
        const ImGuiIO& io = ImGui::GetIO();
        atlas_bytes = static_cast<std::uint64_t>(io.Fonts->TexWidth) * static_cast<std::uint64_t>(io.Fonts->TexHeight) * 4;
      }
      // The user starts once the list has had time to arrive.
      if (!playing && now - *first_frame >= std::chrono::seconds(3)) {
        playing = true;
        user = std::thread([&] {
          play_user(stop, busy);
          stop = true;
        });
      } else if (playing && !stop && last_frame && busy_before && busy) {
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - *last_frame).count());
      }
      busy_before = busy;
      if (stop && !over) {
        over = true;
        rss = resident_bytes();
      }
      last_frame = now;
    };
    ui::run_builtin_window(ui::GuiOptions{}, {"quillmere.exe"}, counting_services(on_frame, over));
    stop = true;
    if (user.joinable()) user.join();

    std::sort(gaps_ms.begin(), gaps_ms.end());
    auto at = [&](double q) {
      return gaps_ms.empty() ? 0.0 : gaps_ms[std::min(gaps_ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(gaps_ms.size())))];
    };
    state.counters["frame_median_ms"] = at(0.5);
    state.counters["frame_p95_ms"] = at(0.95);
    state.counters["frames"] = static_cast<double>(gaps_ms.size());
    state.counters["atlas_mb"] = static_cast<double>(atlas_bytes) / (1024.0 * 1024.0);
    state.counters["rss_mb"] = static_cast<double>(rss) / (1024.0 * 1024.0);
    state.counters["first_frame_ms"] =
        std::chrono::duration<double, std::milli>(first_frame.value_or(start) - start).count();
  }
}

BENCHMARK(BM_ComputersTabWhileUsed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The window's fonts baked from scratch: what the first frame waits for, and what a rebuild with
// glyphs of new texts (host names, notices) costs.
void BM_FontBake(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ui::bake_main_window_fonts());
}
BENCHMARK(BM_FontBake)->Unit(benchmark::kMillisecond)->Iterations(3);
