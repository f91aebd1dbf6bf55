// Announced uploads of 10 and 100 MiB through quillmere-drivectl on a OneDrive (the Graph and
// identity fakes of the tests, in this process, over loopback; the fake keeps only the sizes).
// Both go up in upload-session pieces from the one 10 MiB piece buffer, so the tool's peak
// resident memory must be that buffer plus a constant, the same for both sizes.
//
//   build/bench/drive_onedrive_transfer_bench
#include <benchmark/benchmark.h>

#include <filesystem>

#include "drivectl_run.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/cloud/fake_onedrive.h"
#include "platform/file_util.h"

namespace {

namespace fs = std::filesystem;

fakes::FakeOAuthOptions public_client() {
  fakes::FakeOAuthOptions o;
  o.client_secret.clear();
  return o;
}

fakes::FakeOneDriveOptions sizes_only() {
  fakes::FakeOneDriveOptions o;
  o.keep_content = false;
  return o;
}

struct World {
  fs::path root = fs::temp_directory_path() / "qm-onedrive-transfer-bench";
  fakes::FakeOAuthServer identity{public_client()};
  fakes::FakeOneDrive drive{identity, sizes_only()};
  fs::path token_file = root / "refresh-token";

  World() {
    fs::remove_all(root);
    fs::create_directories(root);
    if (!platform::write_file_atomic(token_file, identity.add_refresh_token() + "\n", 0600)) std::perror("refresh token");
    drive.add_folder("bench");
  }
  ~World() { fs::remove_all(root); }
};

World& world() {
  static World w;
  return w;
}

void upload(benchmark::State& state) {
  World& w = world();
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path source = bench_support::source_file(w.root, mib);
  platform::SpawnOptions o;
  o.env = bench_support::folder_env(w.root / "env");
  o.env["QUILLVAULT_GRAPH_API"] = w.drive.origin();
  o.env["QUILLVAULT_MS_TOKEN_URL"] = w.identity.token_url();
  o.env["QUILLVAULT_MS_CLIENT_ID"] = w.identity.options().client_id;
  bench_support::RunStats last;
  for (auto _ : state) {
    last = bench_support::run_sampled(QM_DRIVECTL,
                                      {"onedrive", "--refresh-token-file", w.token_file.string(), "put",
                                       "/bench/up-" + std::to_string(mib), source.string(), std::to_string(mib << 20)},
                                      o);
    state.SetIterationTime(last.seconds);
  }
  bench_support::report(state, last, mib);
}

}  // namespace

BENCHMARK(upload)->Apply(bench_support::transfer_cases);
