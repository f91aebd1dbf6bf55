// Uploads and downloads of 10 and 100 MiB files with a known length through quillmere-drivectl on
// a Google Drive (the Drive and OAuth fakes of the tests, in this process, over loopback). The
// counters give the tool's peak resident memory, which must not grow with the file, and its rate.
//
//   build/bench/drive_google_transfer_bench
#include <benchmark/benchmark.h>

#include <filesystem>

#include "drivectl_run.h"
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

bench_support::RunStats run_ctl(const std::vector<std::string>& args) {
  World& w = world();
  platform::SpawnOptions o;
  o.env = bench_support::folder_env(w.root / "env");
  o.env["QUILLVAULT_GOOGLE_API"] = w.drive.origin();
  o.env["QUILLVAULT_GOOGLE_TOKEN_URL"] = w.oauth.token_url();
  o.env["QUILLVAULT_GOOGLE_CLIENT_ID"] = w.oauth.options().client_id;
  o.env["QUILLVAULT_GOOGLE_CLIENT_SECRET"] = w.oauth.options().client_secret;
  std::vector<std::string> all{"google", "--refresh-token-file", w.token_file.string()};
  all.insert(all.end(), args.begin(), args.end());
  return bench_support::run_sampled(QM_DRIVECTL, all, o);
}

void upload(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path source = bench_support::source_file(world().root, mib);
  bench_support::RunStats last;
  for (auto _ : state) {
    last = run_ctl({"put", "/bench/up-" + std::to_string(mib), source.string(), std::to_string(mib << 20)});
    state.SetIterationTime(last.seconds);
  }
  bench_support::report(state, last, mib);
}

void download(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string name = "down-" + std::to_string(mib);
  if (!world().drive.find("bench/" + name)) {
    std::string bytes(mib << 20, 'd');
    world().drive.add_file(world().drive.find("bench")->id, name, std::move(bytes));
  }
  bench_support::RunStats last;
  for (auto _ : state) {
    last = run_ctl({"get", "/bench/" + name, "/dev/null"});
    state.SetIterationTime(last.seconds);
  }
  bench_support::report(state, last, mib);
}

}  // namespace

BENCHMARK(upload)->Apply(bench_support::transfer_cases);
BENCHMARK(download)->Apply(bench_support::transfer_cases);
