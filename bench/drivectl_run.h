// Shared by the cloud transfer benchmarks: runs quillmere-drivectl with its peak memory sampled,
// makes the source files and reports the counters.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "platform/process.h"

namespace bench_support {

struct RunStats {
  double seconds = 0;
  long max_rss_kib = 0;   // VmHWM
  long max_anon_kib = 0;  // the largest RssAnon
  int code = -1;
};

// The program's folder variables, each a folder of that name under `root`.
inline std::map<std::string, std::optional<std::string>> folder_env(const std::filesystem::path& root) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    env[name] = (root / name).string();
  return env;
}

// Runs the program to its end with standard output thrown away. Peak memory is sampled from /proc
// every 2 ms: wait4's ru_maxrss would count this process, whose memory (the fake drive's files)
// the child shares between fork and exec.
inline RunStats run_sampled(const std::filesystem::path& program, const std::vector<std::string>& args,
                            platform::SpawnOptions o) {
  core::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  o.stdout_fd = null.get();
  RunStats r;
  const auto start = std::chrono::steady_clock::now();
  auto pid = platform::spawn_process(program, args, o);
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

// A file of `mib` MiB of a fixed pattern in `folder`, made once.
inline std::filesystem::path source_file(const std::filesystem::path& folder, std::size_t mib) {
  const std::filesystem::path path = folder / ("source-" + std::to_string(mib));
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

inline void report(benchmark::State& state, const RunStats& last, std::size_t mib) {
  if (last.code != 0) state.SkipWithError("quillmere-drivectl failed");
  state.counters["peak_rss_MiB"] = static_cast<double>(last.max_rss_kib) / 1024.0;
  state.counters["peak_anon_MiB"] = static_cast<double>(last.max_anon_kib) / 1024.0;
  state.counters["MiB_per_s"] = static_cast<double>(mib) / last.seconds;
}

// One run per repetition, three repetitions, the aggregates only.
inline void transfer_cases(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace bench_support
