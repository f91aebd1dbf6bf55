// quillmere-devhost: runs the host network outside the program, for local end-to-end runs, until
// SIGINT or SIGTERM.
//
//   quillmere-devhost --key-file FILE [--share-file FILE] [--backend model|model-black|...]
//                     [--listen ADDRESS] [--port N] [--name NAME] [--peer-id ID]
//                     [--server URL --account EMAIL:PASSWORD [--cctv on]] [--phase-log FILE]
//
// With --phase-log it keeps the times of every frame step of its sessions and writes them to FILE
// when it is stopped, one step a line: the step's start (steady clock, microseconds), then the
// capture, change detection, encoding and sending times in microseconds and the bytes sent.
//
// The key file's text is the owner's key, for sessions and for drive-share connections, which are
// served the shared folders of the settings (quillmere.exe --drive-share FOLDER).
//
// With --server and --account it signs in, sends a heartbeat every 30 s and polls for relay
// offers; with --cctv on it also uploads CCTV snapshots of its X screen (DISPLAY) as a hosting
// window does, small ones every 5 s and, while somebody watches, every 2 s. The bridge mode stands in for a viewer's relay road, so that the probe (which only
// connects directly) can test it: every connection to ADDRESS:21190 asks the server for a relay
// offer to PEER and is piped through the relay.
//
//   quillmere-devhost --relay-bridge ADDRESS --server URL --account EMAIL:PASSWORD --peer-id PEER
//                     [--secret-file FILE]
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "api/cctv.h"
#include "core/unicode.h"
#include "engine/tcp_stream.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/backend_factory.h"
#include "host/host_network.h"
#include "api/relay_connect.h"
#include "platform/display_connection.h"
#include "platform/file_util.h"
#include "settings/config_store.h"

namespace {

std::string file_text(const std::string& path) {
  auto text = platform::read_file(path);
  return text.ok() ? std::string(core::trim_white_space(*text)) : std::string();
}

std::optional<std::string> sign_in(const std::string& server, const std::string& account) {
  const auto colon = account.find(':');
  if (colon == std::string::npos) return std::nullopt;
  api::request::Login login;
  login.server = server;
  login.email = account.substr(0, colon);
  login.password = account.substr(colon + 1);
  auto reply = api::api_call(login);
  if (auto* auth = std::get_if<api::reply::Auth>(&reply)) return auth->auth.session_id;
  if (auto* error = std::get_if<api::reply::Error>(&reply)) std::fprintf(stderr, "sign-in failed: %s\n", error->text.c_str());
  return std::nullopt;
}

int relay_bridge(std::map<std::string, std::string>& opt) {
  auto token = sign_in(opt["--server"], opt["--account"]);
  if (!token) return 1;
  auto listener = engine::TcpListener::bind(opt["--relay-bridge"], host::kDirectPort);
  if (!listener.ok()) {
    std::fprintf(stderr, "bridge: %s\n", listener.error().message.c_str());
    return 1;
  }
  std::printf("quillmere-devhost: relay bridge on %s:%u\n", opt["--relay-bridge"].c_str(), host::kDirectPort);
  std::fflush(stdout);
  for (;;) {
    auto viewer = listener->accept();
    if (!viewer.ok()) continue;
    std::thread([v = std::shared_ptr<engine::TcpStream>(std::move(viewer).value()), opt, token]() mutable {
      api::HttpAgent agent;
      api::HttpRequest request;
      request.method = "POST";
      request.url = api::api_base_url(opt["--server"]) + "/v2/relay/offer";
      api::api_common_headers(request, *token);
      request.body = core::json::to_json(api::RelayOfferRequest{opt["--peer-id"], file_text(opt["--secret-file"])});
      auto response = agent.send(request);
      if (!response.ok() || response->status() >= 400) return;
      auto offer = core::json::parse<api::RelayOffer>(response->read_all());
      if (!offer.ok()) return;
      auto relayed = api::connect_relay(offer->relay, offer->ticket, false);
      if (relayed) fakes::pipe_both_ways(v->fd(), relayed->fd());
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt = {{"--backend", "model"}, {"--listen", "0.0.0.0"},
                                             {"--port", "21190"}, {"--name", "dev-host"},
                                             {"--peer-id", "devhost-peer"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (opt.count("--relay-bridge")) return relay_bridge(opt);
  if (!opt.count("--key-file")) {
    std::fprintf(stderr, "usage: quillmere-devhost --key-file FILE [options]\n");
    return 2;
  }
  platform::prepare_display_connections();  // before any session thread talks to an X server
  auto devices = host::make_backend(opt["--backend"]);
  if (!devices.ok()) {
    std::fprintf(stderr, "%s\n", devices.error().message.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto keys = std::make_shared<host::SharedAccessKeys>();
  std::vector<std::string> list = {file_text(opt["--key-file"])};
  if (opt.count("--share-file")) list.push_back(file_text(opt["--share-file"]));
  keys->set(list);
  std::string token;
  if (opt.count("--server")) {
    auto signed_in = sign_in(opt["--server"], opt["--account"]);
    if (!signed_in) return 1;
    token = *signed_in;
    // As a hosting node does, the heartbeat carries the owner's key, so that viewers of the
    // account can take it from the host list.
    std::thread([server = opt["--server"], token, peer = opt["--peer-id"], name = opt["--name"], key = list[0]] {
      for (;;) {
        api::HeartbeatBody body;
        body.peer_id = peer;
        body.name = name;
        body.lan_ip = "127.0.0.1";
        body.owner_key = key;
        api::request::Heartbeat heartbeat;
        heartbeat.server = server;
        heartbeat.token = token;
        heartbeat.body = body;
        (void)api::api_call(heartbeat);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      }
    }).detach();
  }
  if (opt.count("--server") && opt["--cctv"] == "on") {
    auto cctv = std::make_shared<api::CctvUploadShared>();
    cctv->settings = api::CctvUploadSettings{opt["--server"], token, opt["--peer-id"], true};
    std::thread([cctv] {
      const std::atomic<bool> never{false};
      api::cctv_upload(*cctv, core::system_clock(), api::cctv_capture, never);
    }).detach();
  }
  host::HostNetworkOptions options;
  options.devices = std::move(devices).value();
  options.listen_address = opt["--listen"];
  options.port = static_cast<std::uint16_t>(std::stoi(opt["--port"]));
  // The key file stands in for this computer's owner key, also for drive-share connections; the
  // shared folders are those of the settings (quillmere.exe --drive-share FOLDER).
  options.load_config = [owner_key = list[0]] {
    settings::Config config = settings::load_config();
    config.owner_key = owner_key;
    return config;
  };
  struct PhaseLog {
    std::mutex mu;
    std::vector<host::FrameStepTimes> steps;  // guarded by mu
  };
  auto phases = std::make_shared<PhaseLog>();
  if (opt.count("--phase-log")) {
    phases->steps.reserve(1 << 20);
    options.frame_step_observer = [phases](const host::FrameStepTimes& times) {
      std::lock_guard lock(phases->mu);
      phases->steps.push_back(times);
    };
  }
  // Serves until the process ends.
  auto network = host::start_host_network(opt.count("--server") ? opt["--server"] : "", token, opt["--peer-id"],
                                          opt["--name"], keys, std::make_shared<host::HostingFlag>(true), options);
  if (!network) return 1;
  (void)network.release();
  std::printf("quillmere-devhost: %s backend on %s:%s\n", opt["--backend"].c_str(), opt["--listen"].c_str(),
              opt["--port"].c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  if (opt.count("--phase-log")) {
    std::lock_guard lock(phases->mu);
    if (FILE* out = std::fopen(opt["--phase-log"].c_str(), "w")) {
      auto us = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
      for (const host::FrameStepTimes& t : phases->steps)
        std::fprintf(out, "%lld %lld %lld %lld %lld %llu\n", us(t.at.time_since_epoch()), us(t.capture), us(t.diff),
                     us(t.encode), us(t.send), static_cast<unsigned long long>(t.bytes));
      std::fclose(out);
    }
  }
  return 0;
}
