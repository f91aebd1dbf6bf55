// The server road with a 100 MB program file over loopback, served as static files by Python's
// http.server in a process of its own (the stand-in server copies each body twice and would be the
// bottleneck): the download into memory, its SHA-256, the write of quillmere.exe.new with the
// swap, and a whole self_update attempt with the peak resident memory it adds above idle (counter
// peak_above_idle_MiB; the target is the body plus at most 8 MiB). Then the diagnostics report over
// a 1 MB and a 200 MB log (the console programs left out, so the log's share shows).
//
//   build/bench/update_server_road_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/sha256.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "update/file_system.h"
#include "update/install_report.h"
#include "update/release_fetch.h"
#include "update/retired_files.h"
#include "update/server_road.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProgramSize = 100u * 1000 * 1000;

std::string pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::string bytes(n, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&bytes[i], &x, std::min<std::size_t>(8, n - i));
  }
  return bytes;
}

// "VmRSS" or "VmHWM" of this process in bytes.
std::uint64_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> name) {
    if (name == std::string(key) + ":") {
      in >> kb >> unit;
      return kb * 1024;
    }
    std::getline(in, unit);
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Setup {
  fs::path root;
  fs::path program;
  std::string offered;
  std::string url;
  pid_t server = 0;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "qm-road-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", (root / "lad").c_str(), 1);
    ::setenv("APPDATA", (root / "ad").c_str(), 1);
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    ::setenv("QUILLMERE_DIST_BASE", "http://127.0.0.1:9/", 1);
    program = root / "bin" / "quillmere.exe";
    fs::create_directories(program.parent_path());
    offered = pseudo_random_bytes(kProgramSize, 0x9E3779B97F4A7C15ull);
    const fs::path served = root / "serve" / "channel" / "release";
    fs::create_directories(served / "appdata" / "windows");
    fs::create_directories(served / "binary" / "windows");
    (void)platform::write_file_atomic(served / "binary" / "windows" / "quillmere.exe", offered, 0644);
    std::ofstream(served / "appdata" / "windows" / "latest")
        << "{\"so_name\":\"quillmere.exe\",\"hash\":\"" << core::sha256_hex(offered) << "\",\"version\":\"0.3.11\"}";
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    platform::SpawnOptions o;
    o.stdout_fd = fds[1];
    o.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // its request log
    o.die_with_parent = true;
    auto pid = platform::spawn_process(
        "/usr/bin/python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", (root / "serve").string()}, o);
    ::close(fds[1]);
    if (!pid) std::abort();
    server = *pid;
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    // "Serving HTTP on 127.0.0.1 port PORT (http://127.0.0.1:PORT/) ..."
    auto at = line.find("port ") + 5;
    url = "http://127.0.0.1:" + line.substr(at, line.find(' ', at) - at);
    offered = std::string();  // the idle baseline holds no copy
  }
  ~Setup() {
    ::kill(server, SIGTERM);
    (void)platform::wait_process(server);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void reset_program() {
    std::error_code ec;
    fs::remove(program.string() + ".old", ec);
    fs::remove(program.string() + ".new", ec);
    (void)platform::write_file_atomic(program, "old program", 0755);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string download(const std::string& url) {
  api::HttpAgent agent(update::update_server_settings());
  api::HttpRequest request;
  request.url = url + "/channel/release/binary/windows/quillmere.exe";
  auto response = agent.send(request);
  auto body = update::read_body_capped(*response, update::kProgramDownloadCap, kProgramSize);
  return body ? std::move(body).value() : std::string();
}

void BM_Download100MB(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::string body = download(s.url);
    if (body.size() != kProgramSize) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramSize));
}

void BM_Sha256Of100MB(benchmark::State& state) {
  const std::string body = pseudo_random_bytes(kProgramSize, 1);
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256_hex(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kProgramSize));
}

void BM_WriteAndSwap100MB(benchmark::State& state) {
  Setup& s = setup();
  const std::string body = pseudo_random_bytes(kProgramSize, 2);
  auto& files = update::real_file_system();
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_program();
    state.ResumeTiming();
    const fs::path new_file = update::new_exe_path(s.program);
    if (!update::write_whole_file(files, new_file, body, 0755) ||
        !update::swap_exe_files(files, s.program, update::retired_exe_path(s.program), new_file))
      state.SkipWithError("write or swap failed");
  }
}

void BM_WholeAttempt100MB(benchmark::State& state) {
  Setup& s = setup();
  double peak_above_idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_program();
    update::RoadOptions o;
    o.program = s.program;
    o.log = [](const std::string&) {};
    const std::uint64_t idle = status_bytes("VmRSS");
    reset_peak();
    state.ResumeTiming();
    auto result = update::self_update(s.url, "", "release", o);
    state.PauseTiming();
    if (!result) state.SkipWithError(result.error().message.c_str());
    peak_above_idle = std::max(peak_above_idle, static_cast<double>(status_bytes("VmHWM") - idle) / (1 << 20));
    state.ResumeTiming();
  }
  state.counters["peak_above_idle_MiB"] = peak_above_idle;
  state.counters["body_MiB"] = static_cast<double>(kProgramSize) / (1 << 20);
}

// The diagnostics report's cost with a log of the given size (MB); the console programs are not
// found, so what is left is the files and the log tail.
void BM_InstallReport(benchmark::State& state) {
  Setup& s = setup();
  const fs::path pd = s.root / ("pd-" + std::to_string(state.range(0)));
  fs::create_directories(pd / "Quillmere");
  {
    std::ofstream log(pd / "Quillmere" / "quillmere.log", std::ios::trunc);
    const std::string line = "[app] 창을 열었습니다 · 평범한 기록 한 줄입니다 0123456789\n";
    const std::uint64_t target = static_cast<std::uint64_t>(state.range(0)) * 1000 * 1000;
    std::uint64_t written = 0;
    for (int i = 0; written < target; ++i) {
      const std::string l = (i % 1000 == 0 ? "[host] 접속 " : "") + line;
      log << l;
      written += l.size();
    }
  }
  ::setenv("ProgramData", pd.c_str(), 1);
  ::setenv("SystemRoot", (s.root / "no-windows").c_str(), 1);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (s.root / "no-bin").c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(update::install_report());
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("ProgramData", (s.root / "pd").c_str(), 1);
}

BENCHMARK(BM_Download100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Of100MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAndSwap100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeAttempt100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InstallReport)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
