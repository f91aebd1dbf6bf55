// The host's admission under floods, with the flood in a child process of its own (so that each side
// has the whole descriptor limit):
// - PendingConnections: 10,000 silent connections held pending (the direct road's places set to
//   10,000): the host's memory for them (resident set growth), the CPU its admission thread spends
//   accepting them and then holding them for 10 s.
// - PendingFirstRecords: 4,000 connections that announce the largest first record (64 KiB) and
//   send all but 535 bytes of it at 4,000 B/s, held pending (the handshake's limit set to a minute):
//   the host's memory for each once they have sent it (resident set growth over 20 s).
// - OwnerFirstFrame/PrefaceFlood: the owner's time from connecting to the first frame while 1,000
//   connections send "QMK1" and stall, each reopened as soon as the host cuts it (median of the
//   repetitions).
// - AcceptRate: the host's accepts a second while every place is taken, and what that gives a new
//   connection: its place kept for at least places / rate.
// - OwnerFirstFrameUnderTrickles: the owner's time to the first frame under the heaviest trickle
//   flood (5,000 sources at 4,000 B/s), and how many of its tries got the screen.
// - RelayOfferFlood/<offers a second>/<owner's round trip ms>: another account makes relay offers to
//   the owner's computer at the stand-in server that fast; the host polls them and joins each at the
//   stand-in relay, where no viewer comes. The offers made and the relay joins the host makes a
//   second, and the owner's relayed viewer: how many of 8 tries got the screen and the median time
//   from its offer to the first frame.
// - ProvenOwnerUnderSilentFlood/<owner's round trip ms>/<fresh places>/<proved>: the owner's viewer
//   proves its key from its address first (unless <proved> is 0); then 10,000 silent connections
//   from as many addresses, reopened as the host cuts them. The host's accepts a second, and how many of
//   the owner's 8 tries got the screen and the median time to the first frame.
// - SameAddressFlood/<flood>/<owner's round trip ms>: the owner's viewer proves its key from its
//   address first; then a flood from that very address (another account on the owner's computer,
//   anyone behind its NAT), each connection reopened as the host cuts it: 70 silent connections (0),
//   64 (1) or 400 (2) that send one byte, 5,000 first records that never end at 1,000 B/s (3). The
//   flood's reopenings a second, and how many of the owner's 8 tries got the screen and the median
//   time to the first frame.
//
// The owner's round trip is played by holding its first record back that long after the host's
// preface came.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "api/http_client.h"
#include "api/relay_connect.h"
#include "api/wire_types.h"
#include "core/json_record.h"
#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "engine/tcp_stream.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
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

  explicit Host(std::uint32_t pending_places, std::string server_url = "", std::string token = "",
                std::string peer_id = "bench", std::chrono::milliseconds handshake_limit = host::kHandshakeLimit) {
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
    options.handshake_limit = handshake_limit;
    network = host::HostNetwork::start(std::move(server_url), std::move(token), std::move(peer_id), "bench-host", keys,
                                       std::make_shared<host::HostingFlag>(true), options)
                  .value();
    while (bound->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port = bound->load();
  }
};

using host_test::ChildFlood;

// The owner's viewer on `socket`: its handshake, its Hello held back `hold` after the host's
// preface (a viewer that far away), then records until the first frame. The time from `start` to
// the first frame in ms; none when the host cut it or nothing came within 30 s.
std::optional<double> owner_first_frame(std::unique_ptr<engine::TcpStream> socket, std::chrono::milliseconds hold,
                                        Clock::time_point start) {
  if (!socket || !socket->set_read_timeout(std::chrono::seconds(30)).ok()) return std::nullopt;
  auto keys = engine::viewer_handshake(*socket, "bench-key");
  if (!keys.ok()) return std::nullopt;
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  if (!engine::write_record(keys->viewer_to_host, *socket,
                            engine::encode_viewer_message(engine::Hello{0, 0, false, "bench"}))
           .ok())
    return std::nullopt;
  for (;;) {
    auto record = engine::read_record(keys->host_to_viewer, *socket);
    if (!record.ok()) return std::nullopt;
    auto message = engine::decode_host_message(*record);
    if (message.ok() && std::holds_alternative<engine::FrameUpdate>(*message))
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
}

std::optional<double> owner_first_frame_direct(std::uint16_t port, std::chrono::milliseconds hold) {
  const auto start = Clock::now();
  auto socket = engine::tcp_connect("127.0.0.1", port);
  return owner_first_frame(socket.ok() ? std::move(*socket) : nullptr, hold, start);
}

// The tries that got the screen and the median time of those, as counters.
void report_tries(benchmark::State& state, std::vector<double> times, int tries) {
  std::sort(times.begin(), times.end());
  state.counters["screens"] = static_cast<double>(times.size());
  state.counters["tries"] = tries;
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
}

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

void PendingFirstRecords(benchmark::State& state) {
  raise_descriptor_limit();
  for (auto _ : state) {
    Host host(4096, "", "", "bench", std::chrono::minutes(1));
    const double rss_before = resident_kib();
    std::vector<std::uint8_t> opening = {'Q', 'M', 'K', '1'};
    opening.resize(20, 'a');
    opening.insert(opening.end(), {0, 0, 0xff, 0xff});
    ChildFlood flood(host.port, {"4,000 first records at 4,000 B/s", 4000, opening,
                                 std::vector<std::uint8_t>(65'000, 0x5a), {}, 4000});
    std::this_thread::sleep_for(std::chrono::seconds(20));
    state.counters["pending"] = host.network->pending_count();
    state.counters["rss_growth_MiB"] = (resident_kib() - rss_before) / 1024.0;
    state.counters["KiB_each"] = (resident_kib() - rss_before) / std::max<double>(1, host.network->pending_count());
  }
}
BENCHMARK(PendingFirstRecords)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void OwnerFirstFrame(benchmark::State& state) {
  raise_descriptor_limit();
  Host host(host::pending_limit_for(platform::sock::descriptor_limit()));
  ChildFlood flood(host.port, {"1,000 stalled prefaces", 1000, {'Q', 'M', 'K', '1'}, {}, {}});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    auto ms = owner_first_frame_direct(host.port, std::chrono::milliseconds(0));
    if (!ms) {
      state.SkipWithError("no frame");
      break;
    }
    state.SetIterationTime(*ms / 1000.0);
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
    if (auto ms = owner_first_frame_direct(host.port, std::chrono::milliseconds(50))) times.push_back(*ms);
  }
  report_tries(state, std::move(times), tries);
}
BENCHMARK(OwnerFirstFrameUnderTrickles)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// POSTs a JSON body with the account's token; the reply's body, or none.
std::optional<std::string> post(api::HttpAgent& agent, const std::string& url, const std::string& token,
                                std::string body) {
  api::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  auto response = agent.send(request);
  if (!response.ok() || response->status() >= 400) return std::nullopt;
  return response->read_all();
}

void RelayOfferFlood(benchmark::State& state) {
  raise_descriptor_limit();
  const auto rate = static_cast<int>(state.range(0));
  const std::chrono::milliseconds hold(state.range(1));
  fakes::StandInRelay relay;
  fakes::DevServer server({0, relay.address(), nullptr});
  const auto owner = server.add_account("owner@bench", "pw1234", "Owner");
  const auto other = server.add_account("other@bench", "pw1234", "Other");
  api::HttpAgent agent;
  api::HeartbeatBody heartbeat;
  heartbeat.peer_id = "BENCH-HOST";
  heartbeat.name = "bench-host";
  if (!post(agent, server.url() + "/v2/hosts/heartbeat", owner.session_id, core::json::to_json(heartbeat))) {
    state.SkipWithError("no heartbeat");
    return;
  }
  Host host(host::pending_limit_for(platform::sock::descriptor_limit()), server.url(), owner.session_id, "BENCH-HOST");
  const std::string offer_url = server.url() + "/v2/relay/offer";
  const std::string offer_body = core::json::to_json(api::RelayOfferRequest{"BENCH-HOST", ""});
  // The other account's offers, from keep-alive connections of 250 offers a second each.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> offers{0};
  std::vector<std::thread> flood;
  const int senders = std::max(1, rate / 250);
  for (int t = 0; t < senders; ++t) {
    flood.emplace_back([&] {
      api::HttpAgent own;
      const auto step = std::chrono::microseconds(1'000'000 * senders / rate);
      auto next = Clock::now();
      while (!stop) {
        if (post(own, offer_url, other.session_id, offer_body)) ++offers;
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int joins_before = relay.accepted();
  const std::uint64_t offers_before = offers;
  const auto measured_from = Clock::now();
  std::vector<double> times;
  int tries = 0;
  for (auto _ : state) {
    ++tries;
    const auto start = Clock::now();
    auto reply = post(agent, offer_url, owner.session_id, offer_body);
    auto offer = reply ? core::json::parse<api::RelayOffer>(*reply) : core::Result<api::RelayOffer>(core::invalid_data("no offer"));
    if (!offer.ok()) continue;
    if (auto ms = owner_first_frame(api::connect_relay(offer->relay, offer->ticket, false), hold, start))
      times.push_back(*ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
  state.counters["relay_joins_per_s"] = (relay.accepted() - joins_before) / seconds;
  state.counters["offers_per_s"] = static_cast<double>(offers - offers_before) / seconds;
  stop = true;
  for (auto& t : flood) t.join();
  report_tries(state, std::move(times), tries);
}
BENCHMARK(RelayOfferFlood)
    ->Args({1000, 0})
    ->Args({1000, 150})
    ->Args({3000, 0})
    ->Args({3000, 150})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The owner's viewer proves its key first when `proved`; then `shape` floods the host, and the owner
// tries once an iteration, `hold` away. The flood's reopenings a second as the counter `reopened`,
// and the owner's tries.
void owner_under_flood(benchmark::State& state, const Host& host, bool proved, host_test::FloodShape shape,
                       std::chrono::milliseconds hold, const char* reopened) {
  if (proved && !owner_first_frame_direct(host.port, std::chrono::milliseconds(0))) {
    state.SkipWithError("the owner's first session failed");
    return;
  }
  host_test::Flood flood(host.port, std::move(shape));
  const auto open_by = Clock::now() + std::chrono::seconds(120);
  while (!flood.all_open() && Clock::now() < open_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t before = flood.reopened();
  const auto measured_from = Clock::now();
  std::vector<double> times;
  int tries = 0;
  for (auto _ : state) {
    ++tries;
    if (auto ms = owner_first_frame_direct(host.port, hold)) times.push_back(*ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
  state.counters[reopened] = static_cast<double>(flood.reopened() - before) / seconds;
  report_tries(state, std::move(times), tries);
}

void ProvenOwnerUnderSilentFlood(benchmark::State& state) {
  raise_descriptor_limit();
  Host host(static_cast<std::uint32_t>(state.range(1)));
  owner_under_flood(state, host, state.range(2) != 0, {"10,000 silent from 10,000 addresses", 10'000, {}, {}, {}},
                    std::chrono::milliseconds(state.range(0)), "accepts_per_s");
}
// 4,096 fresh places: a descriptor limit of 8,448 or more; 384: one of 1,024.
BENCHMARK(ProvenOwnerUnderSilentFlood)
    ->Args({150, 4096, 1})
    ->Args({300, 4096, 1})
    ->Args({150, 384, 1})
    ->Args({300, 384, 1})
    ->Args({150, 4096, 0})
    ->Args({300, 4096, 0})
    ->Args({150, 384, 0})
    ->Args({300, 384, 0})
    ->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void SameAddressFlood(benchmark::State& state) {
  raise_descriptor_limit();
  std::vector<std::uint8_t> opening = {'Q', 'M', 'K', '1'};
  opening.resize(20, 'a');
  opening.insert(opening.end(), {0, 0, 0xff, 0xff});
  const host_test::FloodShape floods[] = {
      {"70 silent", 70, {}, {}, {}},
      {"64 single bytes", 64, {'Q'}, {}, {}},
      {"400 single bytes", 400, {'Q'}, {}, {}},
      {"5,000 at 1,000 B/s", 5000, opening, std::vector<std::uint8_t>(0xffff, 0x5a), {}, 1000},
  };
  host_test::FloodShape shape = floods[state.range(0)];
  shape.one_source = true;
  shape.source = INADDR_LOOPBACK;  // where the owner connects from
  Host host(host::pending_limit_for(platform::sock::descriptor_limit()));
  owner_under_flood(state, host, true, std::move(shape), std::chrono::milliseconds(state.range(1)), "reopened_per_s");
}
BENCHMARK(SameAddressFlood)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 50}})
    ->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
