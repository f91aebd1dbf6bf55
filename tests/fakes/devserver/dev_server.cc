#include "fakes/devserver/dev_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/helpers.h"
#include "api/cctv.h"
#include "api/http_client.h"
#include "core/json.h"
#include "core/json_node.h"
#include "core/json_record.h"
#include "drive/webdav_text.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "update/release_paths.h"

namespace fakes {
namespace {

// Body of POST /_dev/fault, the scripting hook of the program form.
struct FaultRecord {
  std::string path;
  std::int32_t status = 0;
  std::string body;
  std::uint32_t delay_ms = 0;
  bool drop = false;
  std::int32_t times = 1;
};
struct AnnounceRecord {
  std::string server_url;
};
struct OkRecord {
  bool ok = true;
};
struct NameRecord {
  bool ok = true;
  std::string name;
};

}  // namespace
}  // namespace fakes

template <>
struct core::json::Record<fakes::FaultRecord> {
  using T = fakes::FaultRecord;
  static constexpr std::string_view name = "FaultRecord";
  static constexpr auto fields =
      std::tuple{required("path", &T::path), field("status", &T::status), field("body", &T::body),
                 field("delay_ms", &T::delay_ms), field("drop", &T::drop), field("times", &T::times)};
};
template <>
struct core::json::Record<fakes::AnnounceRecord> {
  static constexpr std::string_view name = "AnnounceRecord";
  static constexpr auto fields = std::tuple{required("server_url", &fakes::AnnounceRecord::server_url)};
};
template <>
struct core::json::Record<fakes::OkRecord> {
  static constexpr std::string_view name = "OkRecord";
  static constexpr auto fields = std::tuple{field("ok", &fakes::OkRecord::ok)};
};
template <>
struct core::json::Record<fakes::NameRecord> {
  static constexpr std::string_view name = "NameRecord";
  static constexpr auto fields = std::tuple{field("ok", &fakes::NameRecord::ok), field("name", &fakes::NameRecord::name)};
};

namespace fakes {
namespace {

constexpr std::string_view kGoogleRelayPath = "/v2/oauth/google/token";

RawResponse error(int status, std::string code, std::string message) {
  return RawResponse::json(status, core::json::to_json(api::ErrorResponse{std::move(code), std::move(message)}));
}

template <typename T>
RawResponse ok(const T& record, int status = 200) {
  return RawResponse::json(status, core::json::to_json(record));
}

RawResponse unauthorized() { return error(401, "unauthorized", ""); }

}  // namespace

DevServer::DevServer(Options options)
    : clock_(options.clock ? *options.clock : core::system_clock()),
      relay_address_(std::move(options.relay_address)),

      http_([this](const RawRequest& r) { return handle(r); }, options.port) {}

DevServer::~DevServer() { http_.stop(); }

api::AuthResponse DevServer::add_account(const std::string& email, const std::string& password,
                                         const std::string& name) {
  std::lock_guard lock(mu_);
  Account& a = accounts_[email];
  if (a.id == 0) a = Account{next_user_++, email, password, name};
  return api::AuthResponse{new_token(a.id), a.id, a.name};
}

void DevServer::add_team(const std::string& team, const std::string& machine_key, const std::string& owner_email) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(owner_email);
  teams_[team] = Team{machine_key, it == accounts_.end() ? 0 : it->second.id};
}

void DevServer::seed_computers(std::size_t count, const std::string& owner_email) {
  std::lock_guard lock(mu_);
  auto owner = accounts_.find(owner_email);
  if (owner == accounts_.end()) return;
  static const char* const kKoreanNames[] = {"사무실 데스크톱", "회의실 PC", "디자인 작업실", "집 노트북"};
  static const char* const kLatinNames[] = {"render-node", "Studio Mac", "build box", "Lab PC"};
  for (std::size_t i = 0; i < count; ++i) {
    char peer[32];
    std::snprintf(peer, sizeof(peer), "Seed%022zu", i);
    Computer& c = computers_[peer];
    c.owner = owner->second.id;
    c.seen = clock_.now();
    c.seeded_online = i % 4 != 3;
    c.seed_index = i;
    c.last.peer_id = peer;
    c.last.name = std::string(i % 2 ? kLatinNames[(i / 2) % 4] : kKoreanNames[(i / 2) % 4]) + " " + std::to_string(i);
    c.last.app_v = "0.3.10";
    c.last.max_players = 2;
    c.last.platform = "windows";
    c.last.lan_ip = "127.0.0.1";
    if (i == 1) c.last.engine_up = false;
    if (i == 2) c.last.owner_key = core::random_id(32);
  }
}

void DevServer::announce_server_url(const std::string& url) {
  std::lock_guard lock(mu_);
  announced_ = url;
}

void DevServer::set_changelog(std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  changelog_ = std::move(json);
}

void DevServer::set_downtime(std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  downtime_ = std::move(json);
}

void DevServer::script(const std::string& path, DevFault fault) {
  std::lock_guard lock(mu_);
  faults_[path].push_back(std::move(fault));
}

std::vector<api::AttemptRequest> DevServer::attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

std::string DevServer::new_token(std::uint32_t user) {
  std::string token = core::random_id(32);
  sessions_[token] = user;
  return token;
}

std::optional<std::uint32_t> DevServer::user_of(const RawRequest& req) const {
  auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  auto it = sessions_.find(auth->substr(7));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void DevServer::set_dist_store(std::filesystem::path store) {
  std::lock_guard lock(mu_);
  dist_dir_ = std::move(store);
}

void DevServer::set_request_log(bool on) {
  std::lock_guard lock(mu_);
  log_requests_ = on;
}

void DevServer::set_request_log_file(std::filesystem::path file) {
  std::lock_guard lock(mu_);
  request_log_file_ = std::move(file);
}

RawResponse DevServer::handle(const RawRequest& req) {
  RawResponse res = answer(req);
  bool log;
  {
    std::lock_guard lock(mu_);
    log = log_requests_;
    if (!request_log_file_.empty()) {
      std::string line = "{\"method\":";
      core::json::write_escaped(line, core::lossy_utf8(req.method));
      line += ",\"path\":";
      core::json::write_escaped(line, core::lossy_utf8(req.path()));
      line += ",\"body\":";
      core::json::write_escaped(line, core::lossy_utf8(req.body));
      line += "}\n";
      if (std::FILE* out = std::fopen(request_log_file_.string().c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fclose(out);
      }
    }
  }
  if (log) {
    std::printf("%s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
    std::fflush(stdout);
  }
  return res;
}

RawResponse DevServer::serve_dist(const std::filesystem::path& store, const std::string& path) {
  // Store paths only: nothing outside the store folder is ever read.
  const bool safe = update::is_safe_relative_path(path);
  auto bytes = safe ? platform::read_file(store / path) : core::Result<std::string>(core::not_found(path));
  if (!bytes) return error(404, "not_found", "no such store file");
  RawResponse res;
  res.headers = {{"Content-Type", "application/octet-stream"}};
  res.body = std::move(bytes).value();
  return res;
}

void DevServer::set_update_channel(const std::string& channel, std::string appdata_json, std::filesystem::path file) {
  std::lock_guard lock(mu_);
  update_channels_[channel] = UpdateChannel{std::move(appdata_json), std::move(file)};
}

std::optional<RawResponse> DevServer::serve_update(const RawRequest& req) const {
  const std::string path = req.path();
  if (req.method != "GET" || !path.starts_with("/channel/")) return std::nullopt;
  const std::string rest = path.substr(9);
  const auto slash = rest.find('/');
  const std::string channel = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash);
  UpdateChannel served;
  {
    std::lock_guard lock(mu_);
    auto it = update_channels_.find(channel);
    if (it == update_channels_.end()) return error(404, "not_found", "no such channel");
    served = it->second;
  }
  if (tail == "/appdata/windows/latest") {
    RawResponse res;
    res.headers = {{"Content-Type", "application/json"}};
    res.body = served.appdata;
    return res;
  }
  auto data = api::read_app_data(served.appdata);
  constexpr std::string_view kFolder = "/binary/windows/";
  if (!data || !tail.starts_with(kFolder)) return error(404, "not_found", "no such file");
  const std::string name = tail.substr(kFolder.size());
  // The program under its so_name; a file that ships with it by its own name, beside it.
  std::filesystem::path file = served.file;
  if (name != data->so_name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
      return error(404, "not_found", "no such file");
    file = served.file.parent_path() / name;
  }
  // Program files may be large: read outside the lock, without the small-file cap.
  auto bytes = platform::read_file(file, platform::ReadOptions{std::uint64_t{1} << 30, true});
  if (!bytes) return error(404, "not_found", "no such file");
  RawResponse res;
  res.headers = {{"Content-Type", "application/octet-stream"}};
  res.body = std::move(bytes).value();
  return res;
}

RawResponse DevServer::answer(const RawRequest& req) {
  std::filesystem::path store;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    store = dist_dir_;
    // A scripted fault comes before a program file.
    for (const std::string& key : {req.path(), std::string("*")})
      if (auto it = faults_.find(key); it != faults_.end() && !it->second.empty()) scripted = true;
  }
  if (!scripted) {
    if (auto update = serve_update(req)) return *update;
  }
  // Store files are read outside the lock: they can be large.
  if (!store.empty() && req.method == "GET" && req.path().starts_with("/dist/")) return serve_dist(store, req.path().substr(6));
  // The token relay forwards outside the lock.
  const bool relay = req.method == "POST" && req.path() == kGoogleRelayPath;
  std::optional<DevFault> fault;
  RawResponse res;
  {
    std::lock_guard lock(mu_);
    fault = take_fault(req.path());
    if (fault && fault->status) res = RawResponse::json(fault->status, fault->body);
    else if (!relay) res = route(req);
  }
  if (relay && !(fault && fault->status)) res = google_relay(req);
  if (fault) {
    res.delay = fault->delay;
    res.drop = fault->drop;
  }
  return res;
}

std::optional<DevFault> DevServer::take_fault(const std::string& path) {
  for (const std::string& key : {path, std::string("*")}) {
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    DevFault f = it->second.front();
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    return f;
  }
  return std::nullopt;
}

void DevServer::set_google_relay(GoogleRelay relay) {
  std::lock_guard lock(mu_);
  google_relay_ = std::move(relay);
}

RawResponse DevServer::google_relay(const RawRequest& req) {
  GoogleRelay relay;
  bool session = false;
  {
    std::lock_guard lock(mu_);
    session = user_of(req).has_value();
    relay = google_relay_;
  }
  if (!session) return RawResponse::json(401, R"({"error":"INVALID_SESSION","message":"session expired"})");
  if (relay.token_url.empty())
    return RawResponse::json(503, R"({"error":"GOOGLE_NOT_CONFIGURED","message":"no Google client secret"})");
  auto grant = core::json::parse_node(req.body);
  if (!grant || !grant->as_object()) return error(400, "bad_request", "the body is not a JSON object");
  std::string form = "client_id=" + drive::percent_encode(relay.client_id, false);
  for (const auto& m : *grant->as_object()) {
    const std::string* value = m.value.as_string();
    if (value == nullptr) return error(400, "bad_request", "members must be texts");
    form += "&" + drive::percent_encode(m.key, false) + "=" + drive::percent_encode(*value, false);
  }
  form += "&client_secret=" + drive::percent_encode(relay.client_secret, false);

  api::HttpAgent agent;
  api::HttpRequest forward;
  forward.method = "POST";
  forward.url = relay.token_url;
  forward.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  forward.body = form;
  auto answer = agent.send(forward);
  if (!answer) return error(502, "bad_gateway", answer.error().message);
  RawResponse res = RawResponse::json(answer->status(), answer->read_all());
  return res;
}

api::Host DevServer::host_view(const std::string& peer_id, const Computer& c, const std::string& own_peer) const {
  api::Host h;
  h.peer_id = peer_id;
  h.name = c.wanted_name.value_or(c.last.name);
  h.build = c.last.app_v;
  h.players = c.last.players;
  h.max_players = c.last.max_players;
  h.is_self = peer_id == own_peer;
  for (const auto& [email, a] : accounts_)
    if (a.id == c.owner) h.user = api::HostUser{a.id, a.name};
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - c.seen);
  h.online = c.seeded_online.value_or(age < kOnlineWindow);
  h.is_public = c.last.is_public;
  h.desc = c.last.desc;
  h.platform = c.last.platform;
  h.last_seen_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()));
  h.owner_key = c.last.owner_key;
  h.engine_up = c.last.engine_up;
  h.lan_ip = c.last.lan_ip;
  if (!c.last.drive_shares.empty()) h.drive_shares = c.last.drive_shares;
  return h;
}

RawResponse DevServer::route(const RawRequest& req) {
  const std::string path = req.path();
  const std::string& m = req.method;

  if (m == "POST" && path == "/_dev/fault") {
    auto f = core::json::parse<FaultRecord>(req.body);
    if (!f) return error(400, "bad_request", f.error().message);
    faults_[f->path].push_back(DevFault{f->status, f->body, std::chrono::milliseconds(f->delay_ms), f->drop, f->times});
    return ok(OkRecord{});
  }
  if (m == "POST" && path == "/_dev/announce") {
    auto a = core::json::parse<AnnounceRecord>(req.body);
    if (!a) return error(400, "bad_request", a.error().message);
    announced_ = a->server_url;
    return ok(OkRecord{});
  }
  if (m == "POST" && path == "/v2/signup") {
    auto s = core::json::parse<api::SignupRequest>(req.body);
    if (!s) return error(400, "bad_request", s.error().message);
    if (accounts_.count(s->email)) return error(409, "conflict", "account exists");
    Account& a = accounts_[s->email];
    a = Account{next_user_++, s->email, s->password, s->name};
    return ok(api::AuthResponse{new_token(a.id), a.id, a.name});
  }
  if (m == "POST" && path == "/v2/auth") {
    auto s = core::json::parse<api::AuthRequest>(req.body);
    if (!s) return error(400, "bad_request", s.error().message);
    auto it = accounts_.find(s->email);
    if (it == accounts_.end() || it->second.password != s->password)
      return error(401, "unauthorized", "wrong e-mail or password");
    return ok(api::AuthResponse{new_token(it->second.id), it->second.id, it->second.name});
  }
  if (m == "GET" && path == "/data/changelog/content.json") {
    return changelog_ ? RawResponse::json(200, *changelog_) : error(404, "not_found", "");
  }
  if (m == "GET" && path == "/data/notifications/downtime_2.json") {
    return downtime_ ? RawResponse::json(200, *downtime_) : error(404, "not_found", "");
  }
  if (m == "POST" && path.starts_with("/teams/") && path.ends_with("/machines")) {
    std::string team = url_decode(path.substr(7, path.size() - 7 - 9));
    auto it = teams_.find(team);
    if (it == teams_.end() || req.header("X-Machine-Key") != it->second.machine_key)
      return error(403, "forbidden", "wrong machine key");
    auto body = core::json::parse<api::MachineRequest>(req.body);
    if (!body) return error(400, "bad_request", body.error().message);
    std::string id = "m" + core::random_id(23);
    sessions_[id] = it->second.owner;
    return ok(api::MachineResponse{api::MachineData{id}}, 201);
  }

  // Everything below needs a session.
  auto user = user_of(req);
  if (m == "DELETE" && path == "/auth/sessions") {
    if (auto auth = req.header("Authorization"); auth && auth->starts_with("Bearer ")) sessions_.erase(auth->substr(7));
    return ok(OkRecord{});
  }
  if (!user) return unauthorized();

  if (m == "GET" && path == "/me") {
    for (const auto& [email, a] : accounts_) {
      if (a.id != *user) continue;
      api::MeResponse me{a.id, a.name, a.email, false, {}};
      me.app_config.server_url = announced_;
      return ok(me);
    }
    return unauthorized();
  }
  if (m == "GET" && path == "/v2/hosts") {
    api::HostsResponse list;
    std::string own = req.header("X-Quillmere-Peer-Id").value_or("");
    for (const auto& [peer, c] : computers_)
      if (c.owner == *user) list.data.push_back(host_view(peer, c, own));
    return ok(list);
  }
  if (m == "POST" && path == "/v2/hosts/heartbeat") {
    auto hb = core::json::parse<api::HeartbeatBody>(req.body);
    if (!hb) return error(400, "bad_request", hb.error().message);
    Computer& c = computers_[hb->peer_id];
    if (c.owner != 0 && c.owner != *user) return error(403, "forbidden", "another account's computer");
    c.owner = *user;
    c.seen = clock_.now();
    c.seeded_online.reset();
    c.seed_index.reset();
    if (c.wanted_name == hb->name) c.wanted_name.reset();
    c.last = std::move(*hb);
    return ok(api::HeartbeatReply{true, false, announced_, c.wanted_name.value_or("")});
  }
  if (m == "POST" && (path == "/v2/hosts/remove" || path == "/v2/hosts/rename")) {
    auto rename = core::json::parse<api::RenameHostRequest>(req.body);
    auto remove = core::json::parse<api::RemoveHostRequest>(req.body);
    std::string peer = rename ? rename->peer_id : remove ? remove->peer_id : "";
    auto it = computers_.find(peer);
    if (it == computers_.end() || it->second.owner != *user) return error(404, "not_found", "no such computer");
    if (path.ends_with("/remove")) {
      computers_.erase(it);
      return ok(OkRecord{});
    }
    if (!rename) return error(400, "bad_request", rename.error().message);
    it->second.wanted_name = rename->name;
    return ok(NameRecord{true, rename->name});
  }
  if (m == "POST" && path == "/v2/attempts") {
    auto a = core::json::parse<api::AttemptRequest>(req.body);
    if (!a) return error(400, "bad_request", a.error().message);
    attempts_.push_back(std::move(*a));
    return ok(OkRecord{});
  }
  if (m == "POST" && path == "/v2/relay/offer") {
    auto o = core::json::parse<api::RelayOfferRequest>(req.body);
    if (!o) return error(400, "bad_request", o.error().message);
    auto it = computers_.find(o->peer_id);
    if (it == computers_.end()) return error(404, "not_found", "no such computer");
    api::RelayOffer offer{core::random_code(), relay_address_, core::random_id(27), "", it->second.last.name};
    for (const auto& [email, a] : accounts_)
      if (a.id == *user) offer.from_name = a.name;
    auto& waiting = offers_[o->peer_id];
    if (waiting.size() >= kOffersKept) waiting.erase(waiting.begin());
    waiting.push_back(offer);
    return ok(offer);
  }
  if (m == "POST" && path == "/v2/relay/poll") {
    auto p = core::json::parse<api::RelayPollRequest>(req.body);
    if (!p) return error(400, "bad_request", p.error().message);
    auto it = computers_.find(p->peer_id);
    if (it == computers_.end() || it->second.owner != *user) return ok(api::RelayPollResponse{});
    return ok(api::RelayPollResponse{std::exchange(offers_[p->peer_id], {})});
  }
  if (path.starts_with("/v2/cctv/")) {
    std::string node = path.substr(9);
    auto it = computers_.find(node);
    if (it == computers_.end() || it->second.owner != *user) return error(403, "forbidden", "not your computer");
    const auto now = clock_.now();
    auto& watchers = watchers_[node];
    std::erase_if(watchers, [&](const auto& w) { return now - w.second.at > kWatchWindow; });
    if (m == "POST") {
      if (!req.body.empty()) snapshots_[node] = Snapshot{req.body, now};
      bool hd = std::any_of(watchers.begin(), watchers.end(), [](const auto& w) { return w.second.hd; });
      return ok(api::CctvReply{!watchers.empty(), static_cast<std::uint32_t>(watchers.size()), hd});
    }
    if (m == "GET") {
      watchers[req.header("Authorization").value_or("")] = Watch{now, req.query() == "hd=1"};
      auto snap = snapshots_.find(node);
      RawResponse res;
      if (snap == snapshots_.end() && it->second.seed_index) return seeded_picture(it->second, now);
      if (snap == snapshots_.end()) {
        res.status = 204;
        return res;
      }
      res.headers = {{"Content-Type", "image/jpeg"},
                     {"X-Captured-Age-Ms",
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - snap->second.taken).count())}};
      res.body = snap->second.jpeg;
      return res;
    }
  }
  return error(404, "not_found", "no such endpoint");
}

RawResponse DevServer::seeded_picture(const Computer& c, std::chrono::steady_clock::time_point now) {
  const std::size_t index = *c.seed_index;
  RawResponse res;
  if (index == kSeedForbidden) return error(403, "forbidden", "shared by another account");
  if (index == kSeedNoPicture || !c.seeded_online.value_or(false)) {
    res.status = 204;
    return res;
  }
  const auto since_start = now.time_since_epoch();
  const std::int64_t step = since_start / kSeedPictureStep;
  auto& jpeg = seed_pictures_[{index, step}];
  if (jpeg.empty()) {
    // Only the current step of each computer is kept.
    std::erase_if(seed_pictures_, [&](const auto& e) { return e.first.first == index && e.first.second != step; });
    api::RgbPicture p;
    p.width = 640;
    p.height = 360;
    p.rgb.resize(640 * 360 * 3);
    // A colour of its own per computer (hue steps of 47 degrees), and a bar that moves 40 px a step.
    const double hue = static_cast<double>((index * 47) % 360) / 60.0;
    const double f = hue - static_cast<int>(hue);
    const double sector[6][3] = {{1, f, 0}, {1 - f, 1, 0}, {0, 1, f}, {0, 1 - f, 1}, {f, 0, 1}, {1, 0, 1 - f}};
    const double* rgb = sector[static_cast<int>(hue) % 6];
    const int bar = static_cast<int>((step * 40) % 640);
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 640; ++x) {
        std::uint8_t* px = &p.rgb[(static_cast<std::size_t>(y) * 640 + x) * 3];
        const bool on_bar = x >= bar && x < bar + 40;
        const double shade = 0.45 + 0.35 * y / 360.0;
        for (int k = 0; k < 3; ++k)
          px[k] = on_bar ? 240 : static_cast<std::uint8_t>(40 + 170 * rgb[k] * shade);
      }
    auto encoded = api::encode_cctv_jpeg(p, 70);
    if (!encoded) return error(500, "internal", encoded.error().message);
    jpeg = std::move(*encoded);
  }
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(since_start - step * kSeedPictureStep);
  res.headers = {{"Content-Type", "image/jpeg"}, {"X-Captured-Age-Ms", std::to_string(age.count())}};
  res.body = jpeg;
  return res;
}

}  // namespace fakes
