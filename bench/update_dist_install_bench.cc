// The --dist-sync install of a published release over loopback, for bundles of 50 and 200 MB of
// program-like data (partly compressible), in four cases: cold (empty folder and cache), warm (empty
// folder, every chunk in the cache), files in place without a state file, and already current.
// Each case runs the real program; the counters give the bytes and requests it took and its peak
// resident memory above an idle run of the same program (one that finds no store). SHA-256 and
// gunzip throughput alone, measured in the same run, give the floor of a cold install.
//
//   build/bench/update_dist_install_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/sha256.h"
#include "core/unique_fd.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/release/publish.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "update/chunk_source.h"
#include "update/installed_state.h"

namespace {

namespace fs = std::filesystem;

// Bytes that look like a program: runs of code-like noise, zero padding and repeated tables.
std::string program_like(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n;) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const std::size_t run = std::min<std::size_t>(n - i, 64 + (x & 1023));
    switch ((x >> 20) % 4) {
      case 0:
      case 1:  // noise
        for (std::size_t k = 0; k < run; ++k, ++i) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          s[i] = static_cast<char>(x);
        }
        break;
      case 2:  // padding
        i += run;
        break;
      default:  // a table
        for (std::size_t k = 0; k < run; ++k, ++i) s[i] = static_cast<char>((k * 4) & 0xff);
    }
  }
  return s;
}

struct Bundle {
  fs::path root;
  fs::path store;
  std::unique_ptr<fakes::DevServer> server;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  long idle_rss_kib = 0;
  long idle_anon_kib = 0;
};

struct RunStats {
  double seconds = 0;
  long max_rss_kib = 0;
  long max_anon_kib = 0;
  int code = -1;
  std::string out;
};

platform::SpawnOptions env_for(const Bundle& b, const std::string& base) {
  platform::SpawnOptions o;
  o.env["QUILLMERE_DIST_BASE"] = base;
  o.env["QUILLMERE_DIST_SERVER"] = std::nullopt;
  o.env["LOCALAPPDATA"] = (b.root / "local").string();
  o.env["ProgramData"] = (b.root / "pd").string();
  o.env["APPDATA"] = (b.root / "ad").string();
  return o;
}

// The program's peak resident memory, sampled every 2 ms while it runs from /proc: VmHWM (all of
// it, shared library pages included) and the largest RssAnon (its own memory). wait4's ru_maxrss
// would count this large benchmark process, whose memory the child shares between fork and exec.
void sample_memory(pid_t pid, RunStats& r) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) r.max_rss_kib = std::max(r.max_rss_kib, std::strtol(line.c_str() + 6, nullptr, 10));
    if (line.starts_with("RssAnon:")) r.max_anon_kib = std::max(r.max_anon_kib, std::strtol(line.c_str() + 8, nullptr, 10));
  }
}

RunStats run_sync(const Bundle& b, const fs::path& target, const std::string& base) {
  const fs::path out_file = b.root / "run-output.txt";
  core::UniqueFd out(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto o = env_for(b, base);
  o.stdout_fd = out.get();
  RunStats r;
  const auto start = std::chrono::steady_clock::now();
  auto pid = platform::spawn_process(QM_EXE, {"--dist-sync", target.string()}, o);
  if (!pid) return r;
  int status = 0;
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    sample_memory(*pid, r);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = platform::read_file(out_file).value_or("");
  return r;
}

Bundle& bundle(std::size_t megabytes) {
  static std::map<std::size_t, Bundle> bundles;
  auto [it, fresh] = bundles.try_emplace(megabytes);
  Bundle& b = it->second;
  if (!fresh) return b;
  b.root = fs::temp_directory_path() / ("qm-dist-bench-" + std::to_string(megabytes));
  fs::remove_all(b.root);
  b.store = b.root / "store";
  // The program file takes 40%, the UI program 30%, the rest is five libraries.
  const std::size_t total = megabytes << 20;
  std::map<std::string, std::size_t> sizes = {{"quillmere.exe", total * 4 / 10}, {"quillmere_ui.exe", total * 3 / 10}};
  for (int i = 0; i < 5; ++i) sizes["lib/part" + std::to_string(i) + ".dll"] = total * 3 / 50;
  std::uint32_t seed = 1;
  for (const auto& [path, size] : sizes) {
    fs::create_directories((b.root / "src" / path).parent_path());
    std::ofstream(b.root / "src" / path, std::ios::binary) << program_like(size, seed++);
    b.bytes += size;
    b.largest = std::max<std::uint64_t>(b.largest, size);
  }
  fakes::PublishOptions p;
  p.src = b.root / "src";
  p.out = b.store;
  p.seq = 1;
  auto published = fakes::publish(p);
  if (!published) std::fprintf(stderr, "publish: %s\n", published.error().message.c_str());
  b.server = std::make_unique<fakes::DevServer>(fakes::DevServer::Options{0, "", nullptr});
  b.server->set_dist_store(b.store);
  // Idle: the same program that finds no store.
  const RunStats idle = run_sync(b, b.root / "idle", "http://127.0.0.1:1/");
  b.idle_rss_kib = idle.max_rss_kib;
  b.idle_anon_kib = idle.max_anon_kib;
  return b;
}

enum class Case { Cold, Warm, FilesInPlace, Current };

void install(benchmark::State& state, Case which) {
  Bundle& b = bundle(static_cast<std::size_t>(state.range(0)));
  const fs::path target = b.root / "target";
  const std::string base = b.server->url() + "/dist/";
  RunStats last;
  std::size_t requests = 0;
  for (auto _ : state) {
    // The case's starting point; only the run below is timed.
    switch (which) {
      case Case::Cold:
        fs::remove_all(b.root / "local");
        fs::remove_all(target);
        break;
      case Case::Warm:
        if (!fs::exists(b.root / "local")) run_sync(b, target, base);  // fills the cache
        fs::remove_all(target);
        break;
      case Case::FilesInPlace:
        if (!fs::exists(target / "quillmere.exe")) run_sync(b, target, base);
        fs::remove(target / update::kInstalledStateFile);
        break;
      case Case::Current:
        if (!fs::exists(target / update::kInstalledStateFile)) run_sync(b, target, base);
        break;
    }
    const std::size_t before = b.server->requests().size();
    last = run_sync(b, target, base);
    requests = b.server->requests().size() - before;
    if (last.code != 0) state.SkipWithError(("exit " + std::to_string(last.code) + ": " + last.out).c_str());
    state.SetIterationTime(last.seconds);
  }
  std::uint64_t downloaded = 0;
  if (auto at = last.out.find(" ("); at != std::string::npos) downloaded = std::strtoull(last.out.c_str() + at + 2, nullptr, 10);
  state.counters["MB_downloaded"] = static_cast<double>(downloaded) / 1e6;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["rss_above_idle_MiB"] = static_cast<double>(last.max_rss_kib - b.idle_rss_kib) / 1024.0;
  state.counters["anon_above_idle_MiB"] = static_cast<double>(last.max_anon_kib - b.idle_anon_kib) / 1024.0;
  state.counters["largest_file_MiB"] = static_cast<double>(b.largest) / (1 << 20);
  state.counters["MB_per_s"] = static_cast<double>(b.bytes) / 1e6 / last.seconds;
}

void sha256_alone(benchmark::State& state) {
  const std::string data = program_like(64 << 20, 7);
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}

void gunzip_alone(benchmark::State& state) {
  std::vector<std::string> blobs;
  for (std::uint32_t i = 0; i < 64; ++i) blobs.push_back(fakes::gzip_bytes(program_like(1 << 20, 100 + i)));
  for (auto _ : state)
    for (const auto& blob : blobs) benchmark::DoNotOptimize(update::gunzip_first_member(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}

void cases(benchmark::internal::Benchmark* b) {
  b->Arg(50)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(sha256_alone)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(gunzip_alone)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(install, cold, Case::Cold)->Apply(cases);
BENCHMARK_CAPTURE(install, warm_cache, Case::Warm)->Apply(cases);
BENCHMARK_CAPTURE(install, files_in_place_no_state, Case::FilesInPlace)->Apply(cases);
BENCHMARK_CAPTURE(install, already_current, Case::Current)->Apply(cases);
