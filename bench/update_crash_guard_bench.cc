// What the crash guard adds to a guarded start and what a clean point costs, for a program file
// padded to 50 MB: one SHA-256 pass over the file (the floor of both), crash_guard of a first start
// (hash, counter read and write), and mark_clean_exit when the last-known-good copy is missing (hash
// of the program, copy to .skel.part, flush, rename). The file stays in the page cache between
// runs, as the running program's own file does.
//
//   build/bench/update_crash_guard_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/sha256.h"
#include "platform/file_util.h"
#include "update/crash_guard.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProgramSize = 50u << 20;

struct Setup {
  fs::path root;
  fs::path program;
  update::GuardPlaces places;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "qm-guard-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ::setenv("LOCALAPPDATA", (root / "lad").c_str(), 1);
    ::setenv("APPDATA", (root / "ad").c_str(), 1);
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    program = root / "quillmere.exe";
    std::string bytes(kProgramSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      bytes[i] = static_cast<char>(x);
    }
    (void)platform::write_file_atomic(program, bytes, 0755);
    places.program = program;
    places.relaunch = [](const std::vector<std::string>&) { return false; };
    places.exit = [](int) {};
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Sha256Pass(benchmark::State& state) {
  const std::string program = setup().program.string();
  for (auto _ : state) benchmark::DoNotOptimize(core::sha256_file_hex(program));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProgramSize));
}
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond);

void BM_CrashGuardFirstStart(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(*update::start_counter_path(0));
    state.ResumeTiming();
    update::crash_guard(0, {}, s.places);
  }
}
BENCHMARK(BM_CrashGuardFirstStart)->Unit(benchmark::kMillisecond);

void BM_MarkCleanExitWithCopy(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(*update::skel_path(s.program));
    state.ResumeTiming();
    update::mark_clean_exit(0, s.places);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProgramSize));
}
BENCHMARK(BM_MarkCleanExitWithCopy)->Unit(benchmark::kMillisecond);

}  // namespace
