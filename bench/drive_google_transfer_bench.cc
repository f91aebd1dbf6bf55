// Uploads and downloads of 10 and 100 MiB files with a known length through quillmere-drivectl on
// a Google Drive (the Drive and OAuth fakes of the tests, in this process, over loopback). The
// counters give the tool's peak resident memory, which must not grow with the file, and its rate.
//
//   build/bench/drive_google_transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/unique_fd.h"
#include "fakes/cloud/fake_google_drive.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

struct World {
  fs::path root = fs::temp_directory_path() / "qm-google-transfer-bench";
  fakes::FakeOAuthServer oauth;
  fakes::FakeGoogleDrive drive{oauth};
  fs::path token_file = root / "refresh-token";

  World() {
    fs::remove_all(root);
    fs::create_directories(root);
    if (!platform::write_file_atomic(token_file, oauth.add_refresh_token() + "\n", 0600)) std::perror("refresh token");
    drive.add_folder(fakes::FakeGoogleDrive::kRoot, "bench");
  }
  ~World() { fs::remove_all(root); }
};

World& world() {
  static World w;
  return w;
}

struct RunStats {
  double seconds = 0;
  long max_rss_kib = 0;   // VmHWM
  long max_anon_kib = 0;  // the largest RssAnon
  int code = -1;
};

// Peak memory sampled from /proc every 2 ms: wait4's ru_maxrss would count this process, whose
// memory (the fake drive's files) the child shares between fork and exec.
RunStats run_ctl(const std::vector<std::string>& args) {
  World& w = world();
  platform::SpawnOptions o;
  for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    o.env[name] = (w.root / "env" / name).string();
  o.env["QUILLVAULT_GOOGLE_API"] = w.drive.origin();
  o.env["QUILLVAULT_GOOGLE_TOKEN_URL"] = w.oauth.token_url();
  o.env["QUILLVAULT_GOOGLE_CLIENT_ID"] = w.oauth.options().client_id;
  o.env["QUILLVAULT_GOOGLE_CLIENT_SECRET"] = w.oauth.options().client_secret;
  core::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  o.stdout_fd = null.get();
  std::vector<std::string> all{"google", "--refresh-token-file", w.token_file.string()};
  all.insert(all.end(), args.begin(), args.end());
  RunStats r;
  const auto start = std::chrono::steady_clock::now();
  auto pid = platform::spawn_process(QM_DRIVECTL, all, o);
  if (!pid) return r;
  int status = 0;
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    std::ifstream proc("/proc/" + std::to_string(*pid) + "/status");
    for (std::string line; std::getline(proc, line);) {
      if (line.starts_with("VmHWM:")) r.max_rss_kib = std::max(r.max_rss_kib, std::strtol(line.c_str() + 6, nullptr, 10));
      if (line.starts_with("RssAnon:")) r.max_anon_kib = std::max(r.max_anon_kib, std::strtol(line.c_str() + 8, nullptr, 10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

fs::path source_file(std::size_t mib) {
  const fs::path path = world().root / ("source-" + std::to_string(mib));
  if (!fs::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

void report(benchmark::State& state, const RunStats& last, std::size_t mib) {
  if (last.code != 0) state.SkipWithError("quillmere-drivectl failed");
  state.counters["peak_rss_MiB"] = static_cast<double>(last.max_rss_kib) / 1024.0;
  state.counters["peak_anon_MiB"] = static_cast<double>(last.max_anon_kib) / 1024.0;
  state.counters["MiB_per_s"] = static_cast<double>(mib) / last.seconds;
}

void upload(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path source = source_file(mib);
  RunStats last;
  for (auto _ : state) {
    last = run_ctl({"put", "/bench/up-" + std::to_string(mib), source.string(), std::to_string(mib << 20)});
    state.SetIterationTime(last.seconds);
  }
  report(state, last, mib);
}

void download(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string name = "down-" + std::to_string(mib);
  if (!world().drive.find("bench/" + name)) {
    std::string bytes(mib << 20, 'd');
    world().drive.add_file(world().drive.find("bench")->id, name, std::move(bytes));
  }
  RunStats last;
  for (auto _ : state) {
    last = run_ctl({"get", "/bench/" + name, "/dev/null"});
    state.SetIterationTime(last.seconds);
  }
  report(state, last, mib);
}

void cases(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(upload)->Apply(cases);
BENCHMARK(download)->Apply(cases);
