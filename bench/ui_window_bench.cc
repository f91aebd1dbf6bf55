// The built-in main window at rest: the real window (GLFW, OpenGL), signed in to the stand-in
// server with 256 computers in the account and hosting on, left without input for 30 s. Reports the
// process's CPU time as a share of one core, the frames drawn in those 30 s, and the time from the
// window's start to its first frame. Run by hand on an X display (for example under Xvfb):
//
//   Xvfb :77 -screen 0 1920x1080x24 & DISPLAY=:77 build/bench/ui_window_bench
//
// Each run measures one window (the host network runs once per process): run it three times and
// take the medians. Targets: under 1% of one core and about one frame a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "api/api_client.h"
#include "engine/tcp_stream.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kRest = std::chrono::seconds(30);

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

void BM_WindowAtRest(benchmark::State& state) {
  if (!::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run it on an X display (Xvfb)");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("qm-window-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "ad" / "Quillmere");
  ::setenv("APPDATA", (dir / "ad").c_str(), 1);
  ::setenv("ProgramData", (dir / "pd").c_str(), 1);
  ::setenv("QUILLMERE_TEST_DIRECT_PORT", std::to_string(free_port()).c_str(), 1);

  // The stand-in server as a process of its own, so its work is not counted.
  const std::uint16_t server_port = free_port();
  platform::SpawnOptions quiet;
  quiet.die_with_parent = true;
  quiet.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = platform::spawn_process(QM_DEVSERVER,
                                        {"--port", std::to_string(server_port), "--relay-port", std::to_string(free_port()),
                                         "--account", "bench@example.com:benchpass:Bench",
                                         "--seed-computers", "256:bench@example.com"},
                                        quiet);
  if (!server) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server_port);
  // Sign in as the bench account.
  std::string token;
  for (int i = 0; i < 100 && token.empty(); ++i) {
    auto reply = api::api_call(api::request::Login{url, "bench@example.com", "benchpass", std::nullopt});
    if (auto* auth = std::get_if<api::reply::Auth>(&reply)) token = auth->auth.session_id;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (token.empty()) {
    state.SkipWithError("could not sign in to the stand-in server");
    return;
  }

  for (auto _ : state) {
    settings::Config c = settings::config_defaults();
    c.server_url = url;
    c.session_id = token;
    c.host_enabled = true;
    c.host_choice_made = true;
    (void)platform::write_file_atomic(dir / "ad" / "Quillmere" / "config.json", settings::config_to_json(c).value(),
                                      0600);

    // Frames are counted where the frame asks for a server move (once per frame); the window is
    // closed through the hand-over check once the rest is over.
    const auto start = Clock::now();
    std::optional<Clock::time_point> first_frame;
    double cpu_at_first = 0, cpu_at_end = 0;
    std::uint64_t frames = 0, frames_at_end = 0;
    bool over = false;
    ui::WindowServices services = ui::real_window_services();
    auto take = services.take_pending_server_url;
    services.take_pending_server_url = [&] {
      const auto now = Clock::now();
      if (!first_frame) {
        first_frame = now;
        cpu_at_first = cpu_seconds();
      }
      ++frames;
      if (!over && now - *first_frame >= kRest) {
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
    state.counters["cpu_percent"] = (cpu_at_end - cpu_at_first) / rest * 100.0;
    state.counters["frames_per_30s"] = static_cast<double>(frames_at_end);
    state.counters["first_frame_ms"] =
        std::chrono::duration<double, std::milli>(first_frame.value_or(start) - start).count();
  }
  ::kill(*server, SIGTERM);
  (void)platform::wait_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_WindowAtRest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
