#include "host/host_network.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/http_client.h"
#include "api/relay_connect.h"
#include "api/wire_types.h"
#include "core/json_record.h"
#include "drive/drive_share.h"
#include "host/connection_registry.h"
#include "host/host_log.h"
#include "host/input_sink.h"
#include "host/settings_snapshot.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_poller.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace host {
namespace {

namespace sock = platform::sock;
using Clock = std::chrono::steady_clock;

// Lines that peers can cause at will go through a limit of 10 a minute each.
constexpr std::uint32_t kPeerLinesPerMinute = 10;
// The admission thread looks at deadlines, the listener and the relay's sockets at least this often
// while connections are pending or drive shares are served...
constexpr std::chrono::milliseconds kTick{100};
// ...and otherwise at least this often, for the node service taking the screen (seen within about
// 200 ms), a bind to try again and the threads of ended sessions to join.
constexpr std::chrono::milliseconds kQuietTick{200};
// Connections accepted in one turn at most, so that reading the pending ones is never starved.
constexpr int kAcceptsPerTurn = 256;
// Relay offers waiting for a joining thread at most; beyond, the ones that waited longest go.
constexpr std::size_t kOffersWaiting = 4 * kRelayPendingLimit;
// The listener's poller token; pending connections get the numbers after it.
constexpr std::uint64_t kListenerToken = 0;

// A drive-share connection's place, as its HTTP server reports its progress: the deadline of the
// stage a peer could stretch a byte at a time (the wait for a request, the header block), and when
// bytes last moved while the server waited on the peer.
class DriveWatch final : public drive::HttpWatch {
 public:
  DriveWatch(std::shared_ptr<ConnectionSlot> slot, std::chrono::milliseconds waiting, std::chrono::milliseconds headers)
      : slot_(std::move(slot)), waiting_(waiting), headers_(headers) {}
  void bytes_moved() override { slot_->bytes_moved(); }
  void waiting_on_peer(bool waiting) override { slot_->waiting_on_peer(waiting); }
  void stage(Stage stage) override {
    const Clock::time_point now = Clock::now();
    if (stage == Stage::Waiting) slot_->set_deadline(now + waiting_);
    else if (stage == Stage::Headers) slot_->set_deadline(now + headers_);
    else slot_->set_deadline(std::nullopt);  // the body and the answer have their progress time-out
  }

 private:
  std::shared_ptr<ConnectionSlot> slot_;
  const std::chrono::milliseconds waiting_;
  const std::chrono::milliseconds headers_;
};

struct Pending {
  std::unique_ptr<engine::TcpStream> socket;
  PendingConnection state;
  Road road;
  std::shared_ptr<const settings::Config> drive_config;  // the snapshot when the drive-share magic came
};

}  // namespace

struct HostNetwork::Impl {
  std::string server_url;
  std::string session_token;
  std::string peer_id;
  std::string host_name;
  std::shared_ptr<SharedAccessKeys> keys;
  std::shared_ptr<HostingFlag> hosting;
  HostNetworkOptions options;
  std::uint32_t direct_limit = 0;

  std::unique_ptr<platform::SocketPoller> poller;
  ConnectionRegistry sessions{kActiveSessionLimit, ConnectionRegistry::WhenFull::Refuse};
  ConnectionRegistry drives{kDriveConnectionLimit, ConnectionRegistry::WhenFull::CutIdle, kDriveIdleAfter};
  RateLimitedLog refusal_log{kPeerLinesPerMinute, core::system_clock(), settings::service_log};
  RateLimitedLog session_limit_log{kPeerLinesPerMinute, core::system_clock(), settings::service_log};
  RateLimitedLog drive_share_log{kPeerLinesPerMinute, core::system_clock(), settings::service_log};
  RateLimitedLog drive_failure_log{kPeerLinesPerMinute, core::system_clock(), settings::service_log};

  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> pending_total{0};
  std::thread admission_thread;
  std::thread relay_thread;

  // The settings for the admission thread and the sessions, which never load them themselves: a
  // load may wait on the settings lock, which others can hold.
  std::unique_ptr<SettingsSnapshot> settings_snapshot;

  std::mutex incoming_mu;
  std::vector<std::pair<std::unique_ptr<engine::TcpStream>, Road>> incoming;  // guarded by incoming_mu

  // The relay joins: each offer is joined on a thread of a pool that grows, while no thread is free,
  // up to the relay road's places, so that a slow relay or a flood of offers never holds the next
  // offer behind it.
  std::mutex join_mu;
  std::condition_variable join_wake;
  std::deque<api::RelayOffer> offers_waiting;  // guarded by join_mu
  std::size_t joiners_busy = 0;                // guarded by join_mu: threads joining an offer
  std::vector<std::thread> join_threads;       // guarded by join_mu

  std::mutex sleep_mu;
  std::condition_variable sleep_wake;  // the relay poll's sleeps, ended by stop()

  // The admission thread's own.
  std::optional<engine::TcpListener> listener;
  bool listener_watched = false;
  bool bind_failure_logged = false;
  Clock::time_point next_bind = {};
  Clock::time_point accept_again = {};  // accepting paused until then (the descriptors ran out)
  std::unordered_map<std::uint64_t, Pending> pending;
  AdmissionQueue queue_of[2];  // by road: Direct, Relay
  std::uint64_t next_token = kListenerToken + 1;

  std::uint32_t limit_of(Road road) const { return road == Road::Direct ? direct_limit : kRelayPendingLimit; }
  void log_refusal(const core::Error& error) { refusal_log.write("[host] 연결 거절/오류: " + peer_text(error.message)); }

  void admission_loop();
  void tend_listener(Clock::time_point now);
  void close_listener();
  void accept_some();
  // The new pending connection's token; 0 when it was not kept.
  std::uint64_t add_pending(std::unique_ptr<engine::TcpStream> socket, Road road);
  void cut_for_newcomer(Road road);
  void drop_pending(std::unordered_map<std::uint64_t, Pending>::iterator it, const core::Error* why);
  // Takes a connection out of the pending ones (and out of the poller's sight).
  Pending take_out(std::unordered_map<std::uint64_t, Pending>::iterator it);
  void read_pending(std::uint64_t token);
  void proven(Pending job);
  void admit_session(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                     std::vector<std::string> keys);
  void admit_drive(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                   std::shared_ptr<const settings::Config> config);
  void host_session_thread(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                           std::vector<std::string> keys);
  void relay_poll_loop();
  // Hands offers to the joining threads, starting one more while none is free, up to the relay
  // road's places.
  void queue_offers(std::vector<api::RelayOffer> offers);
  void join_loop();
  // Sleeps for `wait` or until stop(); true when stopping.
  bool sleep_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(sleep_mu);
    return sleep_wake.wait_for(lock, wait, [this] { return stopping.load(); });
  }
};

void HostNetwork::Impl::admission_loop() {
  std::vector<platform::SocketPoller::Event> ready;
  Clock::time_point next_tick = Clock::now();
  while (!stopping.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick = now + (pending.empty() && drives.count() == 0 ? kQuietTick : kTick);
      tend_listener(now);
      std::vector<std::uint64_t> overdue;
      for (const auto& [token, job] : pending)
        if (job.state.stage_deadline() <= now) overdue.push_back(token);
      for (std::uint64_t token : overdue) {
        auto it = pending.find(token);
        const core::Error late = core::timed_out("the handshake took too long");
        drop_pending(it, &late);
      }
      sessions.tick(now);
      drives.tick(now);
    }
    {
      std::vector<std::pair<std::unique_ptr<engine::TcpStream>, Road>> arrived;
      {
        std::lock_guard lock(incoming_mu);
        arrived.swap(incoming);
      }
      for (auto& [socket, road] : arrived)
        if (const std::uint64_t token = add_pending(std::move(socket), road)) read_pending(token);
    }
    // Rounded up: a wait cut short of the tick would find it not yet due and wait again for nothing,
    // over and over until the tick's last millisecond has passed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
    if (!poller->wait(std::max(wait, std::chrono::milliseconds(0)), ready).ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool listener_ready = false;
    for (const auto& event : ready) {
      if (event.token == kListenerToken) listener_ready = true;
      else read_pending(event.token);
    }
    // The pending connections' bytes are read before new ones are accepted: a handshake under way
    // is never cut for a newcomer whose bytes have not been looked at.
    if (listener_ready) accept_some();
  }
  close_listener();
  for (auto& [token, job] : pending) poller->forget(job.socket->fd());
  pending.clear();
  queue_of[0] = {};
  queue_of[1] = {};
  pending_total = 0;
  sessions.stop();
  drives.stop();
}

void HostNetwork::Impl::close_listener() {
  if (!listener) return;
  if (listener_watched) poller->forget(listener->fd());
  listener_watched = false;
  listener.reset();
}

void HostNetwork::Impl::tend_listener(Clock::time_point now) {
  if (service_owns_screen()) {
    if (listener) {
      settings::service_log("[host] 노드 서비스가 화면을 맡아 이 창은 직접 연결 포트를 내려놓았습니다");
      close_listener();
    }
    bind_failure_logged = false;
    return;
  }
  if (!listener) {
    if (now < next_bind) return;
    auto bound = engine::TcpListener::bind(options.listen_address, options.port);
    if (!bound.ok()) {
      if (!bind_failure_logged) {
        settings::service_log("[host] 직접 연결 포트를 아직 열지 못했습니다 (" + bound.error().message +
                              ") · 2초마다 다시 시도");
        bind_failure_logged = true;
      }
      next_bind = now + std::chrono::seconds(2);
      return;
    }
    (void)sock::set_blocking(bound->fd(), false);
    listener.emplace(std::move(*bound));
    bind_failure_logged = false;
    if (options.listening) options.listening(listener->port());
  }
  if (!listener_watched && now >= accept_again) listener_watched = poller->watch(listener->fd(), kListenerToken).ok();
}

void HostNetwork::Impl::accept_some() {
  if (!listener) return;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    auto socket = listener->accept();
    if (!socket.ok()) {
      // Nothing more waiting reads as TimedOut (the listener does not block). The error is asked,
      // not the thread's last error, which making the error's message may have overwritten.
      if (socket.error().kind != core::ErrorKind::TimedOut) {
        // Out of descriptors (or another passing failure): the listener rests for a tick rather
        // than being reported ready again at once.
        poller->forget(listener->fd());
        listener_watched = false;
        accept_again = Clock::now() + kTick;
      }
      return;
    }
    if (!hosting->load()) continue;  // closed without a word
    api::enlarge_socket_buffers(**socket);
    // Read at once: a connection that closed while it waited in the system's queue goes now, and
    // one whose first bytes are there moves on, without waiting for a turn of the poller (whose
    // cost grows with the connections it watches).
    if (const std::uint64_t token = add_pending(std::move(*socket), Road::Direct)) read_pending(token);
  }
}

std::uint64_t HostNetwork::Impl::add_pending(std::unique_ptr<engine::TcpStream> socket, Road road) {
  if (stopping.load() || !sock::set_blocking(socket->fd(), false).ok()) return 0;
  AdmissionQueue& queue = queue_of[road == Road::Direct ? 0 : 1];
  if (queue.size() >= limit_of(road)) cut_for_newcomer(road);
  const std::uint64_t token = next_token++;
  if (!poller->watch(socket->fd(), token).ok()) return 0;
  queue.add(token, peer_source(socket->fd()));
  pending.emplace(token, Pending{std::move(socket), PendingConnection(Clock::now(), options.handshake_limit), road, {}});
  ++pending_total;
  return token;
}

void HostNetwork::Impl::cut_for_newcomer(Road road) {
  if (auto token = queue_of[road == Road::Direct ? 0 : 1].victim()) drop_pending(pending.find(*token), nullptr);
}

void HostNetwork::Impl::drop_pending(std::unordered_map<std::uint64_t, Pending>::iterator it, const core::Error* why) {
  if (it == pending.end()) return;
  Pending& job = it->second;
  if (why) {
    // A session's refusal is logged, and so are four bytes that are neither opening; a connection
    // that never said which it was goes without a word, and a drive share's failed handshake has
    // its own line.
    const bool wrong_bytes = job.state.kind() == PendingConnection::Kind::Unknown && why->kind == core::ErrorKind::InvalidData;
    if (job.state.kind() == PendingConnection::Kind::Session || wrong_bytes) log_refusal(*why);
    else if (job.state.kind() == PendingConnection::Kind::Drive) drive_share_log.write(drive::kDriveShareRefusedLine);
  }
  take_out(it);  // closes the socket as it goes
}

Pending HostNetwork::Impl::take_out(std::unordered_map<std::uint64_t, Pending>::iterator it) {
  queue_of[it->second.road == Road::Direct ? 0 : 1].remove(it->first);
  Pending job = std::move(it->second);
  pending.erase(it);
  poller->forget(job.socket->fd());
  --pending_total;
  return job;
}

void HostNetwork::Impl::read_pending(std::uint64_t token) {
  auto it = pending.find(token);
  if (it == pending.end()) return;
  Pending& job = it->second;
  std::uint8_t buffer[16 * 1024];
  for (;;) {
    const std::size_t wanted = std::min(job.state.wanted(), sizeof buffer);
    if (wanted == 0) break;
    const long n = sock::recv(job.socket->fd(), buffer, wanted);
    if (n < 0 && sock::interrupted()) continue;
    if (n < 0 && sock::would_block()) return;
    if (n <= 0) {
      const core::Error closed = n == 0 ? core::unexpected_eof("the connection closed during the handshake")
                                        : sock::last_error("recv");
      drop_pending(it, &closed);
      return;
    }
    const PendingConnection::Kind before = job.state.kind();
    if (auto taken = job.state.take({buffer, static_cast<std::size_t>(n)}, Clock::now()); !taken.ok()) {
      drop_pending(it, &taken.error());
      return;
    }
    if (before == PendingConnection::Kind::Unknown && job.state.kind() == PendingConnection::Kind::Drive) {
      // Without an owner key or a shared folder nobody is served.
      job.drive_config = settings_snapshot->current();
      if (!job.drive_config || job.drive_config->owner_key.empty() || job.drive_config->drive_shares.empty()) {
        drop_pending(it, nullptr);
        return;
      }
    }
    if (auto preface = job.state.host_preface_due()) {
      // A fresh socket's send buffer takes the 20 bytes at once; anything else is a broken peer.
      if (sock::send(job.socket->fd(), preface->data(), preface->size()) != static_cast<long>(preface->size())) {
        const core::Error failed = sock::last_error("send");
        drop_pending(it, &failed);
        return;
      }
    }
  }
  if (job.state.stage() == PendingConnection::Stage::Proven) proven(take_out(it));
}

void HostNetwork::Impl::proven(Pending job) {
  if (!sock::set_blocking(job.socket->fd(), true).ok()) return;
  if (job.state.kind() == PendingConnection::Kind::Drive) {
    const std::string drive_keys[] = {job.drive_config->owner_key};
    auto handshake = job.state.handshake().open(drive_keys);
    if (!handshake.ok()) {
      drive_share_log.write(drive::kDriveShareRefusedLine);
      return;
    }
    if (!drive::is_drive_share_purpose(handshake->first_plaintext)) return;  // closed without a word
    admit_drive(std::move(job.socket), std::move(*handshake), std::move(job.drive_config));
    return;
  }
  std::vector<std::string> session_keys = keys->copy();
  auto handshake = job.state.handshake().open(session_keys);
  if (!handshake.ok()) {
    log_refusal(handshake.error());
    return;
  }
  admit_session(std::move(job.socket), std::move(*handshake), std::move(session_keys));
}

void HostNetwork::Impl::admit_session(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                                      std::vector<std::string> session_keys) {
  auto handle = socket->second_handle();
  if (!handle.ok()) return;
  auto admission = sessions.admit(std::move(*handle));
  if (!admission.slot) {
    session_limit_log.write("[host] 동시 접속 한도(" + std::to_string(kActiveSessionLimit) +
                            "명)라 새 연결을 받지 않았습니다");
    return;
  }
  auto job = std::make_shared<std::tuple<std::unique_ptr<engine::TcpStream>, engine::HandshakeResult, std::vector<std::string>>>(
      std::move(socket), std::move(handshake), std::move(session_keys));
  auto started = sessions.run(admission.slot, [this, job] {
    auto& [s, h, k] = *job;
    host_session_thread(std::move(s), std::move(h), std::move(k));
  }, options.start_thread);
  if (!started.ok()) log_refusal(started.error());
}

void HostNetwork::Impl::host_session_thread(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                                            std::vector<std::string> session_keys) {
  // The session's threads (this one, and the capture and sending it starts) wake for short work
  // that the viewer's screen waits for.
  platform::ask_for_short_time_slices();
  auto devices = options.devices();
  if (!devices.ok()) {
    refuse_host_session(*socket, std::move(handshake), kScreenGoneByeText);
    log_refusal(devices.error());
    return;
  }
  auto injector = std::make_shared<InputInjector>(std::move(devices->input));
  // From the snapshot too: a load may wait for the settings lock, which the viewer must not.
  InputSink::ConfigLoader load = [this] { return *settings_snapshot->current(); };
  auto sink = std::make_shared<InputSink>(injector, core::system_clock(), load);
  const engine::HostSessionSettings settings = host_session_settings(load());

  HostSessionOptions session_options;
  session_options.hello_timeout = options.hello_timeout;
  session_options.send_timeout = options.send_timeout;
  session_options.still_permitted = [this](const std::string& key) { return hosting->load() && keys->contains(key); };
  session_options.start_thread = options.start_thread;
  session_options.frame_step_observer = options.frame_step_observer;
  auto result = serve_host_session(std::move(socket), std::move(handshake), std::move(session_keys), host_name,
                                   std::move(devices->backend), std::move(sink), settings, session_options);
  injector->release_held_keys();
  if (result.ok()) settings::service_log("[host] '" + peer_text(*result) + "' 연결 종료");
  else log_refusal(result.error());
}

void HostNetwork::Impl::admit_drive(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                                    std::shared_ptr<const settings::Config> config) {
  auto handle = socket->second_handle();
  if (!handle.ok()) return;
  auto admission = drives.admit(std::move(*handle));
  if (!admission.slot) {
    drive_share_log.write("[drive] 동시 연결이 모두 일하는 중이라 새 공유 폴더 연결에 잠시 뒤 다시 하라고 답했습니다");
    drive::refuse_drive_share_busy(std::move(socket), std::move(handshake), kDriveRetryAfter);
    return;
  }
  if (admission.cut_one)
    drive_share_log.write("[drive] 동시 연결 한도(" + std::to_string(kDriveConnectionLimit) +
                          "개)라 가장 오래 쉬던 공유 폴더 연결을 끊었습니다");
  auto watch = std::make_shared<DriveWatch>(admission.slot, options.drive_keep_alive_timeout, options.drive_header_timeout);
  auto job = std::make_shared<std::tuple<std::unique_ptr<engine::TcpStream>, engine::HandshakeResult,
                                         std::shared_ptr<const settings::Config>>>(
      std::move(socket), std::move(handshake), std::move(config));
  auto started = drives.run(admission.slot, [this, job, watch] {
    auto& [s, h, c] = *job;
    drive::DriveShareOptions drive_options;
    drive_options.refusal_log = [this](std::string_view line) { drive_share_log.write(line); };
    drive_options.progress_timeout = options.drive_progress_timeout;
    drive_options.keep_alive_timeout = options.drive_keep_alive_timeout;
    drive_options.webdav.log = [this](std::string_view line) { drive_failure_log.write(line); };
    drive::serve_proven_drive_share(std::move(s), std::move(h), *c, drive_options, watch.get());
  }, options.start_thread);
  if (!started.ok()) log_refusal(started.error());
}

void HostNetwork::Impl::relay_poll_loop() {
  api::HttpSettings http;
  http.connect_timeout = std::chrono::seconds(30);
  http.total_timeout = std::chrono::seconds(10);
  api::HttpAgent agent(http);
  std::string base = server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v2/relay/poll";
  if (session_token.empty()) {
    // Signed out, the network never polls: its thread only waits for the end.
    std::unique_lock lock(sleep_mu);
    sleep_wake.wait(lock, [this] { return stopping.load(); });
    return;
  }
  for (;;) {
    if (sleep_for(options.relay_poll_interval)) return;
    if (service_owns_screen() || !hosting->load() || session_token.empty()) continue;
    api::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + session_token}, {"Content-Type", "application/json"}};
    request.body = core::json::to_json(api::RelayPollRequest{peer_id});
    std::vector<api::RelayOffer> offers;
    if (auto response = agent.send(request); response.ok() && response->status() < 400) {
      const std::string body = response->read_all();
      auto reply = core::json::parse<api::RelayPollResponse>(body);
      if (!response->failure() && reply.ok()) offers = std::move(reply->offers);
    }
    if (!offers.empty()) queue_offers(std::move(offers));
  }
}

void HostNetwork::Impl::queue_offers(std::vector<api::RelayOffer> offers) {
  std::lock_guard lock(join_mu);
  if (stopping.load()) return;
  for (api::RelayOffer& offer : offers) {
    // Offers that have waited longest go first when too many wait: their tickets are the likeliest
    // to have expired, and a fresh offer (the owner's) is never kept behind an old flood.
    if (offers_waiting.size() >= kOffersWaiting) offers_waiting.pop_front();
    offers_waiting.push_back(std::move(offer));
    const std::size_t free = join_threads.size() - joiners_busy;
    if (offers_waiting.size() > free && join_threads.size() < kRelayPendingLimit) {
      if (auto thread = core::start_thread([this] { join_loop(); }); thread.ok()) join_threads.push_back(std::move(*thread));
    }
  }
  join_wake.notify_all();
}

void HostNetwork::Impl::join_loop() {
  std::unique_lock lock(join_mu);
  for (;;) {
    join_wake.wait(lock, [this] { return stopping.load() || !offers_waiting.empty(); });
    if (stopping.load()) return;
    api::RelayOffer offer = std::move(offers_waiting.front());
    offers_waiting.pop_front();
    ++joiners_busy;
    lock.unlock();
    auto socket = options.connect_relay ? options.connect_relay(offer.relay, offer.ticket)
                                        : api::connect_relay(offer.relay, offer.ticket, true);
    if (socket) {
      {
        std::lock_guard incoming_lock(incoming_mu);
        incoming.emplace_back(std::move(socket), Road::Relay);
      }
      poller->wake();
    }
    lock.lock();
    --joiners_busy;
  }
}

HostNetwork::HostNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostNetwork::~HostNetwork() { stop(); }

core::Result<std::unique_ptr<HostNetwork>> HostNetwork::start(std::string server_url, std::string session_token,
                                                              std::string peer_id, std::string host_name,
                                                              std::shared_ptr<SharedAccessKeys> keys,
                                                              std::shared_ptr<HostingFlag> hosting,
                                                              HostNetworkOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->server_url = std::move(server_url);
  impl->session_token = std::move(session_token);
  impl->peer_id = std::move(peer_id);
  impl->host_name = std::move(host_name);
  impl->keys = std::move(keys);
  impl->hosting = std::move(hosting);
  // The places follow the descriptors this process may hold: the soft limit goes up to the hard
  // one first, or a desktop's usual 1,024 would leave a few hundred places.
  const std::uint64_t descriptors = sock::raise_descriptor_limit();
  impl->direct_limit = options.pending_limit.value_or(pending_limit_for(descriptors));
  impl->options = std::move(options);
  auto poller = platform::SocketPoller::create();
  QM_TRY(poller);
  impl->poller = std::move(*poller);
  // The first snapshot is loaded here, on the starter's thread, before any connection is read.
  SettingsSnapshot::Loader loader = impl->options.load_config;
  if (!loader) loader = [] { return settings::load_config(); };
  auto snapshot = SettingsSnapshot::start(std::move(loader), impl->options.settings_check);
  QM_TRY(snapshot);
  impl->settings_snapshot = std::move(*snapshot);
  std::unique_ptr<HostNetwork> network(new HostNetwork(std::move(impl)));
  Impl* self = network->impl_.get();
  auto admission = core::start_thread([self] { self->admission_loop(); });
  QM_TRY(admission);
  self->admission_thread = std::move(*admission);
  auto relay = core::start_thread([self] { self->relay_poll_loop(); });
  QM_TRY(relay);  // the network's destructor ends the admission thread
  self->relay_thread = std::move(*relay);
  return network;
}

void HostNetwork::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->sleep_mu);
    impl_->stopping = true;
  }
  impl_->sleep_wake.notify_all();
  impl_->poller->wake();
  if (impl_->admission_thread.joinable()) impl_->admission_thread.join();
  if (impl_->relay_thread.joinable()) impl_->relay_thread.join();
  if (impl_->settings_snapshot) impl_->settings_snapshot->stop();
  std::vector<std::thread> joiners;
  {
    std::lock_guard lock(impl_->join_mu);
    joiners.swap(impl_->join_threads);
    impl_->offers_waiting.clear();
  }
  impl_->join_wake.notify_all();
  for (std::thread& t : joiners) t.join();
  std::lock_guard lock(impl_->incoming_mu);
  impl_->incoming.clear();
}

void HostNetwork::add_connection(std::unique_ptr<engine::TcpStream> socket, Road road) {
  if (impl_->stopping.load()) return;
  {
    std::lock_guard lock(impl_->incoming_mu);
    impl_->incoming.emplace_back(std::move(socket), road);
  }
  impl_->poller->wake();
}

std::uint32_t HostNetwork::session_count() const { return impl_->sessions.count(); }
std::uint32_t HostNetwork::pending_count() const { return impl_->pending_total.load(); }
std::uint32_t HostNetwork::drive_count() const { return impl_->drives.count(); }
std::uint32_t HostNetwork::drive_idle_count() const { return impl_->drives.idle_count(ConnectionSlot::Clock::now()); }
std::uint32_t HostNetwork::pending_limit() const { return impl_->direct_limit; }

std::unique_ptr<HostNetwork> start_host_network(std::string server_url, std::string session_token,
                                                std::string peer_id, std::string host_name,
                                                std::shared_ptr<SharedAccessKeys> keys,
                                                std::shared_ptr<HostingFlag> hosting, HostNetworkOptions options) {
  auto network = HostNetwork::start(std::move(server_url), std::move(session_token), std::move(peer_id),
                                    std::move(host_name), std::move(keys), std::move(hosting), std::move(options));
  if (!network.ok()) {
    settings::service_log("[host] 호스트 네트워크를 시작하지 못했습니다: " + network.error().message);
    return nullptr;
  }
  return std::move(*network);
}

std::uint32_t pending_limit_for(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kReserve = 256;
  const std::uint64_t half = descriptor_limit > kReserve ? (descriptor_limit - kReserve) / 2 : 0;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(half, 64, kPendingConnectionCeiling));
}

void SharedAccessKeys::set(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
}

std::vector<std::string> SharedAccessKeys::copy() const {
  std::lock_guard lock(mu_);
  return keys_;
}

bool SharedAccessKeys::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

std::vector<std::string> access_keys(const settings::Config& config) {
  std::vector<std::string> keys{config.owner_key};
  if (!config.share_secret.empty()) keys.push_back(config.share_secret);
  return keys;
}

std::atomic<bool>& service_owns_screen() {
  static std::atomic<bool> flag{false};
  return flag;
}

engine::HostSessionSettings host_session_settings(const settings::Config& config) {
  engine::HostSessionSettings s;
  s.stream_fps = config.stream_fps;
  s.stream_bandwidth_mbps = config.stream_bandwidth_mbps == 0 ? 10 : config.stream_bandwidth_mbps;
  s.stream_full_color = config.stream_full_color;
  s.stream_keep_resolution = config.stream_keep_resolution;
  s.guest_keyboard = config.guest_keyboard;
  s.guest_mouse = config.guest_mouse;
  return s;
}

}  // namespace host
