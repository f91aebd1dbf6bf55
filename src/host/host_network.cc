#include "host/host_network.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "api/http_client.h"
#include "api/wire_types.h"
#include "core/json_record.h"
#include "drive/drive_share.h"
#include "host/drive_preface.h"
#include "host/host_log.h"
#include "host/host_session.h"
#include "host/input_sink.h"
#include "api/relay_connect.h"
#include "settings/config_store.h"
#include "platform/socket.h"
#include "settings/log.h"

namespace host {
namespace {

using Context = std::shared_ptr<const HostNetworkContext>;

// Lines that peers can cause at will go through a limit of 10 a minute each.
constexpr std::uint32_t kPeerLinesPerMinute = 10;

RateLimitedLog& refusal_log() {
  static RateLimitedLog log(kPeerLinesPerMinute, core::system_clock(), settings::service_log);
  return log;
}

RateLimitedLog& session_limit_log() {
  static RateLimitedLog log(kPeerLinesPerMinute, core::system_clock(), settings::service_log);
  return log;
}

RateLimitedLog& drive_share_log() {
  static RateLimitedLog log(kPeerLinesPerMinute, core::system_clock(), settings::service_log);
  return log;
}

// The drive's failure lines: any computer of the account can cause them at will.
RateLimitedLog& drive_failure_log() {
  static RateLimitedLog log(kPeerLinesPerMinute, core::system_clock(), settings::service_log);
  return log;
}

// The drive-share connections being served. Each has a deadline for its stage (the wait for a
// request, the header block) that a peer sending a byte now and then cannot stretch: a watchdog
// thread cuts the connection at it. When the limit is reached, the connection whose bytes moved
// longest ago (and whose handler is not at work) is cut to admit the new one. Cutting shuts down a
// second handle of the socket, which ends the thread's reads and writes; the handle is the entry's
// own, so its number is never another socket's.
class DriveConnections {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry final : public drive::HttpWatch {
   public:
    Entry(std::unique_ptr<engine::Stream> handle, std::chrono::milliseconds waiting, std::chrono::milliseconds headers)
        : handle_(std::move(handle)), waiting_(waiting), headers_(headers) {
      bytes_moved();
      stage(Stage::Waiting);
    }
    void bytes_moved() override { last_bytes_.store(now_ns(), std::memory_order_relaxed); }
    void stage(Stage stage) override {
      working_.store(stage == Stage::Working, std::memory_order_relaxed);
      std::int64_t deadline = 0;
      if (stage == Stage::Waiting) deadline = now_ns() + ns(waiting_);
      if (stage == Stage::Headers) deadline = now_ns() + ns(headers_);
      deadline_.store(deadline, std::memory_order_relaxed);
    }

   private:
    friend class DriveConnections;
    static std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }
    static std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
    // How long ago it was last of use; 0 while its handler works.
    std::int64_t idle_ns(std::int64_t now) const {
      if (working_.load(std::memory_order_relaxed)) return 0;
      return now - last_bytes_.load(std::memory_order_relaxed);
    }
    bool overdue(std::int64_t now) const {
      const std::int64_t deadline = deadline_.load(std::memory_order_relaxed);
      return deadline != 0 && now >= deadline;
    }

    std::unique_ptr<engine::Stream> handle_;
    const std::chrono::milliseconds waiting_;
    const std::chrono::milliseconds headers_;
    std::atomic<std::int64_t> last_bytes_{0};
    std::atomic<std::int64_t> deadline_{0};  // none: 0
    std::atomic<bool> working_{false};
  };

  // Admits a connection by a second handle of its socket; the one idle longest is cut first when
  // the limit is reached (true then, for the caller's log line).
  std::pair<std::shared_ptr<Entry>, bool> add(std::unique_ptr<engine::Stream> handle, std::chrono::milliseconds waiting,
                                              std::chrono::milliseconds headers) {
    auto entry = std::make_shared<Entry>(std::move(handle), waiting, headers);
    std::lock_guard lock(mu_);
    if (!watchdog_started_) {
      // Without the thread the deadlines wait for the next admission that can start it; the
      // per-read time-outs still hold.
      if (auto thread = core::start_thread([this] { watch(); }); thread.ok()) {
        thread->detach();
        watchdog_started_ = true;
      }
    }
    bool cut = false;
    while (entries_.size() >= kDriveConnectionLimit) {
      const std::int64_t now = Entry::now_ns();
      auto idlest = std::max_element(entries_.begin(), entries_.end(), [now](const auto& a, const auto& b) {
        return a->idle_ns(now) < b->idle_ns(now);
      });
      (*idlest)->handle_->shutdown();
      entries_.erase(idlest);
      cut = true;
    }
    entries_.push_back(entry);
    return {std::move(entry), cut};
  }
  void remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    std::erase(entries_, entry);
  }

 private:
  [[noreturn]] void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const std::int64_t now = Entry::now_ns();
      std::lock_guard lock(mu_);
      for (const auto& entry : entries_)
        if (entry->overdue(now)) entry->handle_->shutdown();
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;  // guarded by mu_, in the order of admission
  bool watchdog_started_ = false;                // guarded by mu_
};

DriveConnections& drive_connections() {
  // Used by detached threads until the process ends.
  static DriveConnections* connections = new DriveConnections;
  return *connections;
}

void log_refusal(const core::Error& error) {
  refusal_log().write("[host] 연결 거절/오류: " + peer_text(error.message));
}

// The connections that wait for dispatch or are in their handshake. Any peer can open one, so none
// may stay long or keep others out: one that has not finished its handshake by its deadline is cut,
// and when the limit of them is reached the one idle longest (no bytes from its peer for the
// longest time) is cut to admit the new one, so a handshake whose bytes keep coming is never cut
// for a stalled or silent one. Cutting shuts the socket down, which ends the reads its thread waits
// in; the thread then ends and gives its place back.
class PendingConnections {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t add(int fd, Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    while (entries_.size() >= kPendingConnectionLimit) cut_idle_longest();
    entries_.push_back(Entry{++next_id_, fd, deadline, now});
    return next_id_;
  }
  // Bytes came from the connection's peer.
  void touch(std::uint64_t id) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    for (Entry& e : entries_)
      if (e.id == id) e.last_activity = now;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  void cut_overdue(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [now](const Entry& e) {
      if (e.deadline > now) return false;
      platform::sock::shutdown(e.fd);
      return true;
    });
  }

 private:
  struct Entry {
    std::uint64_t id;
    int fd;  // open while its entry lasts: a slot leaves before its socket closes
    Clock::time_point deadline;
    Clock::time_point last_activity;  // its acceptance, then the last bytes from its peer
  };
  // Among equally idle ones the oldest goes (the entries are in the order of their acceptance). A
  // connection whose bytes wait to be read is not idle, however long its thread takes to read them
  // on a loaded machine.
  void cut_idle_longest() {
    const Clock::time_point now = Clock::now();
    for (Entry& e : entries_)
      if (platform::sock::bytes_waiting(e.fd)) e.last_activity = now;
    auto idlest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.last_activity < b.last_activity;
    });
    platform::sock::shutdown(idlest->fd);
    entries_.erase(idlest);
  }

  std::mutex mu_;
  std::deque<Entry> entries_;  // guarded by mu_
  std::uint64_t next_id_ = 0;  // guarded by mu_
};

// How a connection came: anyone who reaches the port opens a direct one; a relayed one the host
// opened itself for an offer the server handed over. Each road has its own pending connections,
// so a flood on the direct port never cuts a relayed handshake.
enum class Road { Direct, Relay };

PendingConnections& pending_connections(Road road) {
  // Used by detached threads until the process ends.
  static PendingConnections* direct = new PendingConnections;
  static PendingConnections* relay = new PendingConnections;
  return road == Road::Direct ? *direct : *relay;
}

// A place among the pending connections, for a socket's way through dispatch and handshake.
class PendingSlot {
 public:
  static std::unique_ptr<PendingSlot> acquire(const engine::TcpStream& socket, std::chrono::milliseconds limit,
                                              Road road) {
    pending_connection_count().fetch_add(1);
    const std::uint64_t id = pending_connections(road).add(socket.fd(), std::chrono::steady_clock::now() + limit);
    return std::unique_ptr<PendingSlot>(new PendingSlot(id, road));
  }
  ~PendingSlot() {
    pending_connections(road_).remove(id_);
    pending_connection_count().fetch_sub(1);
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

  // Bytes came from the peer.
  void touch() { pending_connections(road_).touch(id_); }

 private:
  PendingSlot(std::uint64_t id, Road road) : id_(id), road_(road) {}
  std::uint64_t id_;
  Road road_;
};

// One socket on its way through dispatch into a session.
struct ConnectionJob {
  std::unique_ptr<engine::TcpStream> socket;
  Context context;
  std::unique_ptr<PendingSlot> slot;
};

settings::Config load_settings(const HostNetworkContext& context) {
  return context.options.load_config ? context.options.load_config() : settings::load_config();
}

// Starts body on a detached thread; false (after one log line) when no thread could be started.
bool start_detached(const Context& context, std::function<void()> body) {
  auto thread = context->options.start_thread(std::move(body));
  if (!thread.ok()) {
    log_refusal(thread.error());
    return false;
  }
  thread->detach();
  return true;
}

void host_session_thread(ConnectionJob job) {
  const HostNetworkContext& context = *job.context;
  bool admitted = false;  // counted among the active sessions
  bool refused = false;   // past the limit: logged with the limit's own line
  {
    const std::vector<std::string> keys = context.keys->copy();
    auto devices = context.options.devices();
    if (!devices.ok()) {
      log_refusal(devices.error());
    } else {
      auto injector = std::make_shared<InputInjector>(std::move(devices->input));
      InputSink::ConfigLoader load = [ctx = job.context] { return load_settings(*ctx); };
      auto sink = std::make_shared<InputSink>(injector, core::system_clock(), load);
      const engine::HostSessionSettings settings = host_session_settings(load());

      HostSessionOptions options;
      options.hello_timeout = context.options.hello_timeout;
      options.send_timeout = context.options.send_timeout;
      options.still_permitted = [ctx = job.context](const std::string& key) {
        return ctx->hosting->load() && ctx->keys->contains(key);
      };
      options.handshake_progress = [&job] {
        if (job.slot) job.slot->touch();
      };
      options.handshake_done = [&job] { job.slot.reset(); };
      // A session counts against the limit once its viewer has proved a key: connections still in
      // their handshake are bounded by the pending limit instead, and never keep the owner out.
      options.admit = [&admitted, &refused] {
        if (active_session_count().fetch_add(1) >= kActiveSessionLimit) {
          active_session_count().fetch_sub(1);
          refused = true;
          session_limit_log().write("[host] 동시 접속 한도(" + std::to_string(kActiveSessionLimit) +
                                    "명)라 새 연결을 받지 않았습니다");
          return false;
        }
        admitted = true;
        return true;
      };
      options.start_thread = context.options.start_thread;
      options.frame_step_observer = context.options.frame_step_observer;
      auto result = run_host_session(std::move(job.socket), keys, context.host_name,
                                     std::move(devices->backend), std::move(sink), settings, options);
      job.slot.reset();
      injector->release_held_keys();
      if (result.ok()) {
        settings::service_log("[host] '" + peer_text(*result) + "' 연결 종료");
      } else if (!refused) {
        log_refusal(result.error());
      }
    }
  }
  if (admitted) active_session_count().fetch_sub(1);
}

void admit_session(ConnectionJob job) {
  Context context = job.context;
  auto shared_job = std::make_shared<ConnectionJob>(std::move(job));
  start_detached(context, [shared_job] { host_session_thread(std::move(*shared_job)); });
}

// A drive-share connection keeps its pending slot until the peer has proved the key and named the
// purpose, then takes its place among the drive connections; it never counts against the sessions.
void serve_drive_connection(ConnectionJob job) {
  const HostNetworkOptions& options = job.context->options;
  std::shared_ptr<DriveConnections::Entry> entry;
  drive::DriveShareOptions drive_options;
  drive_options.load_config = [ctx = job.context] { return load_settings(*ctx); };
  drive_options.refusal_log = [](std::string_view line) { drive_share_log().write(line); };
  drive_options.admitted = [&job, &entry, &options](engine::Stream& socket) -> std::shared_ptr<drive::HttpWatch> {
    job.slot.reset();
    auto handle = socket.second_handle();
    if (!handle) {
      socket.shutdown();  // not watched, not served
      return nullptr;
    }
    auto [added, cut] = drive_connections().add(std::move(*handle), options.drive_keep_alive_timeout,
                                                options.drive_header_timeout);
    if (cut)
      drive_share_log().write("[drive] 동시 연결 한도(" + std::to_string(kDriveConnectionLimit) +
                              "개)라 가장 오래 쉬던 공유 폴더 연결을 끊었습니다");
    entry = added;
    return added;
  };
  drive_options.handshake_timeout = options.drive_handshake_timeout;
  drive_options.idle_timeout = options.drive_idle_timeout;
  drive_options.keep_alive_timeout = options.drive_keep_alive_timeout;
  drive_options.webdav.log = [](std::string_view line) { drive_failure_log().write(line); };
  drive::serve_drive_share(std::move(job.socket), drive_options);
  if (entry) drive_connections().remove(entry);
}

void accept_connection(ConnectionJob job) {
  switch (probe_drive_preface(*job.socket)) {
    case Preface::Drive: serve_drive_connection(std::move(job)); return;
    case Preface::Session: admit_session(std::move(job)); return;
    case Preface::WrongBytes: log_refusal(core::invalid_data("not a Quillmere session")); return;
    case Preface::Other: return;  // the socket closes with the job, nothing sent
  }
}

void spawn_on_road(std::unique_ptr<engine::TcpStream> socket, Context context, Road road) {
  auto slot = PendingSlot::acquire(*socket, context->options.handshake_limit, road);
  auto job = std::make_shared<ConnectionJob>(ConnectionJob{std::move(socket), context, std::move(slot)});
  start_detached(context, [job] { accept_connection(std::move(*job)); });
}

void direct_listener(Context context) {
  const auto& options = context->options;
  bool failure_logged = false;
  for (;;) {
    while (service_owns_screen()) {
      failure_logged = false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto listener = engine::TcpListener::bind(options.listen_address, options.port);
    if (!listener.ok()) {
      if (!failure_logged) {
        settings::service_log("[host] 직접 연결 포트를 아직 열지 못했습니다 (" + listener.error().message +
                              ") · 2초마다 다시 시도");
        failure_logged = true;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    if (options.listening) options.listening(listener->port());
    for (;;) {
      if (service_owns_screen()) {
        settings::service_log("[host] 노드 서비스가 화면을 맡아 이 창은 직접 연결 포트를 내려놓았습니다");
        break;
      }
      pending_connections(Road::Direct).cut_overdue(std::chrono::steady_clock::now());
      auto socket = listener->accept_within(std::chrono::milliseconds(200));
      if (!socket.ok()) {
        if (socket.error().kind != core::ErrorKind::TimedOut)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      api::enlarge_socket_buffers(**socket);
      if (!context->hosting->load()) continue;  // closed without a word
      spawn_on_road(std::move(socket).value(), context, Road::Direct);
    }
  }
}

void relay_poll_loop(Context context) {
  api::HttpSettings http;
  http.connect_timeout = std::chrono::seconds(30);
  http.total_timeout = std::chrono::seconds(10);
  api::HttpAgent agent(http);
  std::string base = context->server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v2/relay/poll";
  for (;;) {
    std::this_thread::sleep_for(context->options.relay_poll_interval);
    pending_connections(Road::Relay).cut_overdue(std::chrono::steady_clock::now());
    if (service_owns_screen() || !context->hosting->load() || context->session_token.empty()) continue;
    api::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + context->session_token},
                       {"Content-Type", "application/json"}};
    request.body = core::json::to_json(api::RelayPollRequest{context->peer_id});
    std::vector<api::RelayOffer> offers;
    if (auto response = agent.send(request); response.ok() && response->status() < 400) {
      const std::string body = response->read_all();
      auto reply = core::json::parse<api::RelayPollResponse>(body);
      if (!response->failure() && reply.ok()) offers = std::move(reply->offers);
    }
    for (const api::RelayOffer& offer : offers) {
      if (auto socket = api::connect_relay(offer.relay, offer.ticket, true)) {
        spawn_on_road(std::move(socket), context, Road::Relay);
      }
    }
  }
}

}  // namespace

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

void reset_peer_line_limits() {
  refusal_log().reset();
  session_limit_log().reset();
  drive_share_log().reset();
  drive_failure_log().reset();
}

std::atomic<bool>& service_owns_screen() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint32_t>& active_session_count() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

std::atomic<std::uint32_t>& pending_connection_count() {
  static std::atomic<std::uint32_t> count{0};
  return count;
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

void spawn_connection_handler(std::unique_ptr<engine::TcpStream> socket, Context context) {
  spawn_on_road(std::move(socket), std::move(context), Road::Direct);
}

void start_host_network(std::string server_url, std::string session_token, std::string peer_id,
                        std::string host_name, std::shared_ptr<SharedAccessKeys> keys,
                        std::shared_ptr<HostingFlag> hosting, HostNetworkOptions options) {
  auto context = std::make_shared<const HostNetworkContext>(
      HostNetworkContext{std::move(server_url), std::move(session_token), std::move(peer_id),
                         std::move(host_name), std::move(keys), std::move(hosting), std::move(options)});
  start_detached(context, [context] { direct_listener(context); });
  start_detached(context, [context] { relay_poll_loop(context); });
}

}  // namespace host
