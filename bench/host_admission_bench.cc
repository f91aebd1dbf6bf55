// The host's admission under floods, with the flood in a child process of its own (so that each side
// has the whole descriptor limit):
// - PendingConnections: 10,000 silent connections held pending (the direct road's places set to
//   10,000): the host's memory for them (resident set growth), the CPU its admission thread spends
//   accepting them and then holding them for 10 s.
// - OwnerFirstFrame/PrefaceFlood: the owner's time from connecting to the first frame while 1,000
//   connections send "QMK1" and stall, each reopened as soon as the host cuts it (median of the
//   repetitions).
// - AcceptRate: the host's accepts a second while every place is taken, and what that gives a new
//   connection: its place kept for at least places / rate.
// - OwnerFirstFrameUnderTrickles: the owner's time to the first frame under the heaviest trickle
//   flood (5,000 sources at 4,000 B/s), and how many of its tries got the screen.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "host/flood.h"
#include "host/host_network.h"
#include "host/model_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Host {
  std::shared_ptr<host::SharedAccessKeys> keys = std::make_shared<host::SharedAccessKeys>();
  std::unique_ptr<host::HostNetwork> network;
  std::uint16_t port = 0;

  explicit Host(std::uint32_t pending_places) {
    keys->set({"bench-key"});
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    host::HostNetworkOptions options;
    options.devices = host::model_devices({}, std::make_shared<host::ModelRecord>());
    options.listen_address = "127.0.0.1";
    options.port = 0;
    options.listening = [bound](std::uint16_t p) { bound->store(p); };
    options.load_config = [] {
      settings::Config config;
      config.stream_bandwidth_mbps = 1000;
      return config;
    };
    options.pending_limit = pending_places;
    network = host::HostNetwork::start("", "", "bench", "bench-host", keys, std::make_shared<host::HostingFlag>(true),
                                       options)
                  .value();
    while (bound->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port = bound->load();
  }
};

using host_test::ChildFlood;

void PendingConnections(benchmark::State& state) {
  raise_descriptor_limit();
  for (auto _ : state) {
    Host host(10'000);
    const double rss_before = resident_kib(), cpu_before = cpu_seconds();
    const auto start = Clock::now();
    ChildFlood flood(host.port, {"10,000 silent", 10'000, {}, {}, {}});
    while (host.network->pending_count() < 10'000 && Clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double accept_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_accepting = cpu_seconds() - cpu_before;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["pending"] = host.network->pending_count();
    state.counters["rss_growth_MiB"] = (resident_kib() - rss_before) / 1024.0;
    state.counters["accept_all_s"] = accept_s;
    state.counters["cpu_accepting_s"] = cpu_accepting;
    state.counters["cpu_holding_10s_s"] = cpu_seconds() - cpu_before - cpu_accepting;
  }
}
BENCHMARK(PendingConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void OwnerFirstFrame(benchmark::State& state) {
  raise_descriptor_limit();
  Host host(host::pending_limit_for(platform::sock::descriptor_limit()));
  ChildFlood flood(host.port, {"1,000 stalled prefaces", 1000, {'Q', 'M', 'K', '1'}, {}, {}});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
    (void)socket->set_read_timeout(std::chrono::seconds(30));
    auto keys = engine::viewer_handshake(*socket, "bench-key");
    if (!keys.ok()) {
      state.SkipWithError("handshake failed");
      break;
    }
    (void)engine::write_record(keys->viewer_to_host, *socket,
                               engine::encode_viewer_message(engine::Hello{0, 0, false, "bench"}));
    for (;;) {
      auto record = engine::read_record(keys->host_to_viewer, *socket);
      if (!record.ok()) {
        state.SkipWithError("no frame");
        return;
      }
      auto message = engine::decode_host_message(*record);
      if (message.ok() && std::holds_alternative<engine::FrameUpdate>(*message)) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(OwnerFirstFrame)->Name("OwnerFirstFrame/PrefaceFlood")->Iterations(20)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rate the host accepts at while every place is taken: 10,000 silent connections against the
// direct road's places, each reopened as soon as the host cuts it. In the steady state every accept
// cuts one, so the flood's reopenings a second are the host's accepts a second; a new connection
// keeps its place for at least the places divided by this rate.
void AcceptRate(benchmark::State& state) {
  raise_descriptor_limit();
  for (auto _ : state) {
    Host host(host::pending_limit_for(platform::sock::descriptor_limit()));
    host_test::Flood flood(host.port, {"10,000 silent", 10'000, {}, {}, {}});
    const auto open_by = Clock::now() + std::chrono::seconds(120);
    while (!flood.all_open() && Clock::now() < open_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before = flood.reopened();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(flood.reopened() - before) / seconds;
    state.counters["places"] = host.network->pending_limit();
    state.counters["accepts_per_s"] = rate;
    state.counters["place_kept_ms"] = rate > 0 ? 1000.0 * host.network->pending_limit() / rate : 0;
  }
}
BENCHMARK(AcceptRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The owner's time from connecting to the first frame under the heaviest flood the admission
// tests run: 5,000 sources, each sending a first record that never ends at 4,000 B/s, reopened
// when cut; the owner's first record goes 50 ms after the host's preface (a viewer that far away).
// Reports the tries that got the screen within 30 s and the median time of those.
void OwnerFirstFrameUnderTrickles(benchmark::State& state) {
  raise_descriptor_limit();
  Host host(host::pending_limit_for(platform::sock::descriptor_limit()));
  std::vector<std::uint8_t> opening = {'Q', 'M', 'K', '1'};
  opening.resize(20, 'a');
  opening.insert(opening.end(), {0, 0, 0xff, 0xff});
  ChildFlood flood(host.port, {"5,000 at 4,000 B/s", 5000, opening, std::vector<std::uint8_t>(0xffff, 0x5a), {}, 4000});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::vector<double> times;
  int tries = 0;
  for (auto _ : state) {
    ++tries;
    const auto start = Clock::now();
    auto connected = engine::tcp_connect("127.0.0.1", host.port);
    if (!connected.ok()) continue;
    auto& socket = *connected;
    (void)socket->set_read_timeout(std::chrono::seconds(30));
    auto keys = engine::viewer_handshake(*socket, "bench-key");
    if (!keys.ok()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!engine::write_record(keys->viewer_to_host, *socket,
                              engine::encode_viewer_message(engine::Hello{0, 0, false, "bench"}))
             .ok())
      continue;
    for (;;) {
      auto record = engine::read_record(keys->host_to_viewer, *socket);
      if (!record.ok()) break;
      auto message = engine::decode_host_message(*record);
      if (message.ok() && std::holds_alternative<engine::FrameUpdate>(*message)) {
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        break;
      }
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["screens"] = static_cast<double>(times.size());
  state.counters["tries"] = tries;
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}
BENCHMARK(OwnerFirstFrameUnderTrickles)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
