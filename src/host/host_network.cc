#include "host/host_network.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/relay_connect.h"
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
// The admission thread looks at deadlines at least this often while connections are pending or
// drive shares are served (whose threads set theirs without telling); otherwise it sleeps until
// something happens, or until a bind is due again.
constexpr std::chrono::milliseconds kTick{100};
// Connections accepted in one turn at most, so that reading the pending ones is never starved.
constexpr int kAcceptsPerTurn = 256;
// The listener's poller token; pending connections get the numbers after it.
constexpr std::uint64_t kListenerToken = 0;

// A drive-share connection's place, as its HTTP server reports its progress: the deadline of the
// stage a peer could stretch a byte at a time (the wait for a request, the header block), and when
// the server waits on the peer (the socket itself tells the slot when bytes move).
class DriveWatch final : public drive::HttpWatch {
 public:
  DriveWatch(std::shared_ptr<ConnectionSlot> slot, const core::Clock& clock, std::chrono::milliseconds waiting,
             std::chrono::milliseconds headers)
      : slot_(std::move(slot)), clock_(clock), waiting_(waiting), headers_(headers) {}
  void waiting_on_peer(bool waiting) override { slot_->waiting_on_peer(waiting); }
  void stage(Stage stage) override {
    const Clock::time_point now = clock_.now();
    if (stage == Stage::Waiting) slot_->set_deadline(now + waiting_);
    else if (stage == Stage::Headers) slot_->set_deadline(now + headers_);
    else slot_->set_deadline(std::nullopt);  // the body and the answer have their progress time-out
  }

 private:
  std::shared_ptr<ConnectionSlot> slot_;
  const core::Clock& clock_;
  const std::chrono::milliseconds waiting_;
  const std::chrono::milliseconds headers_;
};

// A connection on its way to admission: accepted, or joined at a relay.
struct Arrival {
  std::unique_ptr<engine::TcpStream> socket;
  Road road;
  PendingSource source;
  Clock::time_point since;  // when its wait begins
};

struct Pending {
  std::unique_ptr<engine::TcpStream> socket;
  PendingConnection state;
  Road road;
  PendingSource source;
  std::shared_ptr<const settings::Config> drive_config;  // the snapshot when the drive-share magic came
};

}  // namespace

struct HostNetwork::Impl {
  explicit Impl(HostNetworkOptions o) : options(std::move(o)) {}

  std::string host_name;
  std::shared_ptr<SharedAccessKeys> keys;
  std::shared_ptr<HostingFlag> hosting;
  HostNetworkOptions options;
  std::uint32_t direct_limit = 0;
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();

  // Addresses that proved a key lately: written by the admission thread and the session threads
  // (declared before the registries, so that it outlives their threads).
  ProvenSources proven_sources{kProvenFor, kProvenSourcesKept};

  std::unique_ptr<platform::SocketPoller> poller;
  // Set with a wake for what the admission thread must look at at once (a thread ended, the node
  // service's screen changed) rather than at its next tick.
  std::atomic<bool> look_again{false};
  // Wakes the admission thread to look at everything again; callable from any thread once the
  // poller is made.
  void look_now() {
    look_again = true;
    if (poller) poller->wake();
  }
  ConnectionRegistry sessions{kActiveSessionLimit, ConnectionRegistry::WhenFull::Refuse, {}, [this] { look_now(); }, clock};
  ConnectionRegistry drives{options.drive_places, ConnectionRegistry::WhenFull::CutIdle, kDriveIdleAfter,
                            [this] { look_now(); }, clock};
  RateLimitedLog refusal_log{kPeerLinesPerMinute, clock, settings::service_log};
  RateLimitedLog session_limit_log{kPeerLinesPerMinute, clock, settings::service_log};
  RateLimitedLog drive_share_log{kPeerLinesPerMinute, clock, settings::service_log};
  RateLimitedLog drive_failure_log{kPeerLinesPerMinute, clock, settings::service_log};

  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> pending_total{0};
  std::thread admission_thread;
  std::uint64_t screen_subscription = 0;

  // The settings for the admission thread and the sessions, which never load them themselves: a
  // load may wait on the settings lock, which others can hold.
  std::unique_ptr<SettingsSnapshot> settings_snapshot;
  std::unique_ptr<RelayJoins> relay;

  std::mutex incoming_mu;
  std::vector<Arrival> incoming;  // guarded by incoming_mu

  // The admission thread's own.
  std::optional<engine::TcpListener> listener;
  bool listener_watched = false;
  bool bind_failure_logged = false;
  Clock::time_point next_bind = {};
  Clock::time_point accept_again = {};  // accepting paused until then (the descriptors ran out)
  std::unordered_map<std::uint64_t, Pending> pending;
  std::optional<PendingPlaces> places;
  std::uint64_t next_token = kListenerToken + 1;

  void log_refusal(const core::Error& error) { refusal_log.write("[host] 연결 거절/오류: " + peer_text(error.message)); }

  void admission_loop();
  // How long the admission thread may sleep while nothing is pending and no drive share is served:
  // until a bind or an accept is due again, otherwise without a limit (-1).
  std::chrono::milliseconds rest(Clock::time_point now) const;
  void tend_listener(Clock::time_point now);
  void close_listener();
  void accept_some();
  // Hands a connection to admission from any thread.
  void arrive(Arrival arrival);
  // The new pending connection's token; 0 when it was not kept.
  std::uint64_t add_pending(Arrival arrival);
  void drop_pending(std::unordered_map<std::uint64_t, Pending>::iterator it, const core::Error* why);
  // Takes a connection out of the pending ones (and out of the poller's sight).
  Pending take_out(std::unordered_map<std::uint64_t, Pending>::iterator it);
  void read_pending(std::uint64_t token);
  void proven(Pending job);
  void admit_session(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                     std::vector<std::string> keys, std::optional<PendingSource> direct_source);
  void admit_drive(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                   std::shared_ptr<const settings::Config> config);
  void host_session_thread(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                           std::vector<std::string> keys);
};

void HostNetwork::Impl::admission_loop() {
  std::vector<platform::SocketPoller::Event> ready;
  Clock::time_point next_tick = clock.now();
  while (!stopping.load()) {
    Clock::time_point now = clock.now();
    if (now >= next_tick || look_again.exchange(false)) {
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
      next_tick = now + kTick;
    }
    {
      std::vector<Arrival> arrived;
      {
        std::lock_guard lock(incoming_mu);
        arrived.swap(incoming);
      }
      for (Arrival& arrival : arrived)
        if (const std::uint64_t token = add_pending(std::move(arrival))) read_pending(token);
    }
    now = clock.now();
    std::chrono::milliseconds wait;
    if (!pending.empty() || drives.count() > 0) {
      next_tick = std::min(next_tick, now + kTick);
      // Rounded up: a wait cut short of the tick would find it not yet due and wait again for
      // nothing, over and over until the tick's last millisecond has passed.
      wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now), std::chrono::milliseconds(0));
    } else {
      wait = rest(now);
      next_tick = wait.count() < 0 ? Clock::time_point::max() : now + wait;
    }
    if (!poller->wait(wait, ready).ok()) {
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
  places.reset();
  pending_total = 0;
  sessions.stop();
  drives.stop();
}

std::chrono::milliseconds HostNetwork::Impl::rest(Clock::time_point now) const {
  constexpr std::chrono::milliseconds kNoLimit{-1};
  auto until = [now](Clock::time_point due) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(due - now), std::chrono::milliseconds(0));
  };
  if (service_owns_screen()) return kNoLimit;
  if (!listener) return until(next_bind);
  if (!listener_watched) return until(accept_again);
  return kNoLimit;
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
        accept_again = clock.now() + kTick;
      }
      return;
    }
    if (!hosting->load()) continue;  // closed without a word
    api::enlarge_socket_buffers(**socket);
    // Read at once: a connection that closed while it waited in the system's queue goes now, and
    // one whose first bytes are there moves on, without waiting for a turn of the poller (whose
    // cost grows with the connections it watches).
    const PendingSource source = peer_source((*socket)->fd());
    if (const std::uint64_t token = add_pending({std::move(*socket), Road::Direct, source, clock.now()}))
      read_pending(token);
  }
}

void HostNetwork::Impl::arrive(Arrival arrival) {
  if (stopping.load()) return;
  {
    std::lock_guard lock(incoming_mu);
    incoming.push_back(std::move(arrival));
  }
  poller->wake();
}

std::uint64_t HostNetwork::Impl::add_pending(Arrival arrival) {
  if (stopping.load() || !sock::set_blocking(arrival.socket->fd(), false).ok()) return 0;
  const std::uint64_t token = next_token++;
  if (!poller->watch(arrival.socket->fd(), token).ok()) return 0;
  for (const std::uint64_t cut : places->take(token, arrival.road, arrival.source, arrival.since, clock.now()))
    drop_pending(pending.find(cut), nullptr);
  pending.emplace(token, Pending{std::move(arrival.socket), PendingConnection(arrival.since, options.handshake_limit),
                                 arrival.road, std::move(arrival.source), {}});
  ++pending_total;
  return token;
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
  places->leave(it->first);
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
    if (auto taken = job.state.take({buffer, static_cast<std::size_t>(n)}, clock.now()); !taken.ok()) {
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
  // A key proved from an address keeps places for that address; the relay's address proves
  // nothing of the viewer's.
  std::optional<PendingSource> direct_source;
  if (job.road == Road::Direct) direct_source = job.source;
  if (job.state.kind() == PendingConnection::Kind::Drive) {
    const std::string drive_keys[] = {job.drive_config->owner_key};
    auto handshake = job.state.handshake().open(drive_keys);
    if (!handshake.ok()) {
      drive_share_log.write(drive::kDriveShareRefusedLine);
      return;
    }
    if (direct_source) proven_sources.remember(*direct_source, clock.now());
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
  if (direct_source) proven_sources.remember(*direct_source, clock.now());
  admit_session(std::move(job.socket), std::move(*handshake), std::move(session_keys), std::move(direct_source));
}

void HostNetwork::Impl::admit_session(std::unique_ptr<engine::TcpStream> socket, engine::HandshakeResult handshake,
                                      std::vector<std::string> session_keys, std::optional<PendingSource> direct_source) {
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
  auto started = sessions.run(admission.slot, [this, job, direct_source = std::move(direct_source)] {
    auto& [s, h, k] = *job;
    host_session_thread(std::move(s), std::move(h), std::move(k));
    // The address is as proven at the session's end as at its start.
    if (direct_source) proven_sources.remember(*direct_source, clock.now());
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
    refuse_host_session(*socket, std::move(handshake), engine::kScreenGoneByeText);
    log_refusal(devices.error());
    return;
  }
  auto injector = std::make_shared<InputInjector>(std::move(devices->input));
  // From the snapshot too: a load may wait for the settings lock, which the viewer must not.
  InputSink::ConfigLoader load = [this] { return *settings_snapshot->current(); };
  auto sink = std::make_shared<InputSink>(injector, clock, load);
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
    drive_share_log.write("[drive] 동시 연결 한도(" + std::to_string(options.drive_places) +
                          "개)라 가장 오래 쉬던 공유 폴더 연결을 끊었습니다");
  socket->set_progress(admission.slot);
  socket->set_send_clock(clock);
  auto watch = std::make_shared<DriveWatch>(admission.slot, clock, options.drive_keep_alive_timeout, options.drive_header_timeout);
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

HostNetwork::HostNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostNetwork::~HostNetwork() { stop(); }

core::Result<std::unique_ptr<HostNetwork>> HostNetwork::start(std::string server_url, std::string session_token,
                                                              std::string peer_id, std::string host_name,
                                                              std::shared_ptr<SharedAccessKeys> keys,
                                                              std::shared_ptr<HostingFlag> hosting,
                                                              HostNetworkOptions options) {
  // The places follow the descriptors this process may hold: the soft limit goes up to the hard
  // one first, or a desktop's usual 1,024 would leave a few hundred places.
  const std::uint64_t descriptors = sock::raise_descriptor_limit();
  const std::uint32_t direct_limit = options.pending_limit.value_or(pending_limit_for(descriptors));
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->host_name = std::move(host_name);
  impl->keys = std::move(keys);
  impl->hosting = std::move(hosting);
  impl->direct_limit = direct_limit;
  impl->places.emplace(PendingPlaces::Limits{impl->direct_limit, kProvenPendingPlaces, kRelayPendingLimit},
                       impl->proven_sources);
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
  self->screen_subscription = service_owns_screen().subscribe([self] { self->look_now(); });
  auto admission = core::start_thread([self] { self->admission_loop(); });
  QM_TRY(admission);
  self->admission_thread = std::move(*admission);
  RelayJoinOptions relay;
  relay.server_url = std::move(server_url);
  relay.session_token = std::move(session_token);
  relay.peer_id = std::move(peer_id);
  relay.poll_interval = self->options.relay_poll_interval;
  relay.may_poll = [self] { return !service_owns_screen() && self->hosting->load(); };
  relay.connect_relay = self->options.connect_relay;
  relay.joined = [self](std::unique_ptr<engine::TcpStream> socket, PendingSource source, PendingClock::time_point since) {
    self->arrive({std::move(socket), Road::Relay, std::move(source), since});
  };
  auto joins = RelayJoins::start(std::move(relay));
  QM_TRY(joins);  // the network's destructor ends the admission thread
  self->relay = std::move(*joins);
  return network;
}

void HostNetwork::stop() {
  if (!impl_) return;
  service_owns_screen().unsubscribe(impl_->screen_subscription);
  // The relay road first: it hands sockets to admission until its joins are done.
  if (impl_->relay) impl_->relay->stop();
  impl_->stopping = true;
  impl_->poller->wake();
  if (impl_->admission_thread.joinable()) impl_->admission_thread.join();
  if (impl_->settings_snapshot) impl_->settings_snapshot->stop();
  std::lock_guard lock(impl_->incoming_mu);
  impl_->incoming.clear();
}

std::uint32_t HostNetwork::session_count() const { return impl_->sessions.count(); }
std::uint32_t HostNetwork::pending_count() const { return impl_->pending_total.load(); }
std::uint32_t HostNetwork::drive_count() const { return impl_->drives.count(); }
std::uint32_t HostNetwork::drive_idle_count() const { return impl_->drives.idle_count(impl_->clock.now()); }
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

bool ServiceOwnsScreen::exchange(bool value) {
  std::lock_guard lock(mu_);
  const bool before = value_.exchange(value);
  if (before != value)
    for (const auto& [id, wake] : wakes_) wake();
  return before;
}

std::uint64_t ServiceOwnsScreen::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wakes_.emplace_back(next_id_, std::move(wake));
  return next_id_++;
}

void ServiceOwnsScreen::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(wakes_, [id](const auto& w) { return w.first == id; });
}

ServiceOwnsScreen& service_owns_screen() {
  static ServiceOwnsScreen flag;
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
