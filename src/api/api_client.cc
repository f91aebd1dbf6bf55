#include "api/api_client.h"

#include <mutex>

#include "core/helpers.h"
#include "core/thread_object.h"
#include "core/unicode.h"

namespace api {
namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kMaxMachineIdBytes = 64;
constexpr std::chrono::milliseconds kDowntimeTimeout{10'000};
constexpr std::string_view kRegisterFailed = "등록 응답에 data.id가 없습니다";

std::mutex g_rename_mu;
std::optional<std::string> g_pending_rename;  // guarded by g_rename_mu

std::string_view hint_for(int status) {
  if (status == 401 || status == 403) return "로그아웃했다가 다시 로그인해 보세요.";
  if (status == 412) return "다시 인증해야 합니다.";
  return "잠시 뒤 다시 시도하세요.";
}

// Reads the body as one JSON value of type T, straight from the connection.
template <typename T>
core::Result<T> read_body(HttpResponse& res) {
  core::json::Reader reader([&res](char* buf, std::size_t n) { return res.read(buf, n); });
  auto value = core::json::parse<T>(reader);
  if (res.failure()) return *res.failure();
  if (res.truncated()) return core::invalid_data("the reply is longer than the client accepts");
  return value;
}

// The top-level "name" of a JSON object when it is a string; empty for anything else, and for a
// body that is not one whole JSON value.
std::string top_level_name(HttpResponse& res) {
  core::json::Reader r([&res](char* buf, std::size_t n) { return res.read(buf, n); });
  auto kind = r.peek();
  if (!kind) return {};
  std::string name;
  if (*kind != core::json::Kind::Object) {
    if (!r.skip_value().ok()) return {};
  } else {
    if (!r.begin_object().ok()) return {};
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return {};
      if (!*more) break;
      auto k = r.peek();
      if (!k) return {};
      if (key == "name" && *k == core::json::Kind::String) {
        auto s = r.read_string();
        if (!s) return {};
        name = std::move(*s);
      } else {
        if (key == "name") name.clear();
        if (!r.skip_value().ok()) return {};
      }
    }
  }
  if (!r.finish().ok() || res.failure()) return {};
  return name;
}

struct Call {
  HttpAgent& agent;
  HttpRequest http;

  Call(HttpAgent& a, std::string method, std::string_view server, std::string_view path) : agent(a) {
    http.method = std::move(method);
    http.url = api_base_url(server) + std::string(path);
  }
  template <typename Body>
  void json_body(const Body& body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = core::json::to_json(body);
  }
  core::Result<HttpResponse> send() { return agent.send(http); }
};

// The answer for a failed send or a failing status; nothing when the exchange succeeded.
std::optional<reply::Error> failure_of(core::Result<HttpResponse>& res) {
  // Refused before anything was sent: not a connection failure.
  if (!res && res.error().message == kBadHeaderValue) return reply::Error{res.error().message};
  if (!res) return api_error_text(FailedExchange{res.error().message, 0, {}});
  if (res->status() >= 400) return api_error_text(FailedExchange{std::nullopt, res->status(), res->read_all(kErrorBodyLimit)});
  return std::nullopt;
}

template <typename T, typename Make>
ApiReply read_or_error(core::Result<HttpResponse>& res, Make make) {
  if (auto err = failure_of(res)) return *err;
  auto value = read_body<T>(*res);
  if (!value) return api_error_reply(value.error());
  return make(std::move(*value));
}

ApiReply run(HttpAgent& agent, request::Login& r) {
  Call c(agent, "POST", r.server, "/v2/auth");
  api_common_headers(c.http, {});
  AuthRequest body;
  body.email = std::move(r.email);
  body.password = std::move(r.password);
  body.host_peer_id = std::move(r.host_peer_id);
  c.json_body(body);
  auto res = c.send();
  return read_or_error<AuthResponse>(res, [](AuthResponse a) { return reply::Auth{std::move(a)}; });
}

ApiReply run(HttpAgent& agent, request::Signup& r) {
  Call c(agent, "POST", r.server, "/v2/signup");
  api_common_headers(c.http, {});
  c.json_body(SignupRequest{std::move(r.email), std::move(r.password), std::move(r.name)});
  auto res = c.send();
  return read_or_error<AuthResponse>(res, [](AuthResponse a) { return reply::Auth{std::move(a)}; });
}

ApiReply run(HttpAgent& agent, request::ListHosts& r) {
  Call c(agent, "GET", r.server, "/v2/hosts?mode=desktop");
  api_common_headers(c.http, r.token);
  c.http.headers.emplace_back("X-Quillmere-Peer-Id", r.peer_id);
  auto res = c.send();
  return read_or_error<HostsResponse>(res, [](HostsResponse h) {
    if (h.data.size() > kMaxHosts) h.data.resize(kMaxHosts);
    return reply::Hosts{std::move(h.data)};
  });
}

ApiReply run(HttpAgent& agent, request::Me& r) {
  Call c(agent, "GET", r.server, "/me");
  api_common_headers(c.http, r.token);
  auto res = c.send();
  return read_or_error<MeResponse>(res, [](MeResponse m) { return reply::Me{std::move(m)}; });
}

ApiReply run(HttpAgent& agent, request::Heartbeat& r) {
  Call c(agent, "POST", r.server, "/v2/hosts/heartbeat");
  api_common_headers(c.http, r.token);
  c.json_body(r.body);
  auto res = c.send();
  if (auto err = failure_of(res)) return *err;
  // An unreadable reply still means the heartbeat arrived.
  HeartbeatReply hb = read_body<HeartbeatReply>(*res).value_or(HeartbeatReply{});
  if (!hb.host_name.empty() && hb.host_name != r.body.name) {
    std::lock_guard lock(g_rename_mu);
    g_pending_rename = hb.host_name;
  }
  return reply::Heartbeat{std::move(hb.server_url), hb.update_now};
}

ApiReply run(HttpAgent& agent, request::RemoveHost& r) {
  Call c(agent, "POST", r.server, "/v2/hosts/remove");
  api_common_headers(c.http, r.token);
  c.json_body(RemoveHostRequest{r.peer_id});
  auto res = c.send();
  if (auto err = failure_of(res)) return *err;
  return reply::HostRemoved{std::move(r.peer_id)};
}

ApiReply run(HttpAgent& agent, request::RenameHost& r) {
  Call c(agent, "POST", r.server, "/v2/hosts/rename");
  api_common_headers(c.http, r.token);
  c.json_body(RenameHostRequest{r.peer_id, std::move(r.name)});
  auto res = c.send();
  if (auto err = failure_of(res)) return *err;
  return reply::NameUpdated{std::move(r.peer_id), top_level_name(*res)};
}

ApiReply run(HttpAgent& agent, request::Logout& r) {
  Call c(agent, "DELETE", r.server, "/auth/sessions");
  api_common_headers(c.http, r.token);
  auto res = c.send();  // whatever the outcome, the session ends here
  return reply::LoggedOut{};
}

ApiReply run(HttpAgent& agent, request::RecordAttempt& r) {
  Call c(agent, "POST", r.server, "/v2/attempts");
  api_common_headers(c.http, r.token);
  c.json_body(AttemptRequest{r.attempt_id, std::move(r.peer_id), std::move(r.secret), std::move(r.access_link_id)});
  auto res = c.send();
  if (auto err = failure_of(res)) return *err;
  return reply::AttemptRecorded{std::move(r.attempt_id)};
}

ApiReply run(HttpAgent& agent, request::RegisterMachine& r) {
  Call c(agent, "POST", r.server, "/teams/" + encode_path_segment(r.team) + "/machines");
  api_common_headers(c.http, {});
  c.http.headers.emplace_back("X-Machine-Key", r.machine_key);
  c.json_body(MachineRequest{std::move(r.name), false});
  auto res = c.send();
  if (auto err = failure_of(res)) return *err;
  if (res->status() != 201) {
    return reply::Error{"오류 [" + std::to_string(res->status()) + "] 예상하지 못한 응답. " +
                        std::string(hint_for(res->status()))};
  }
  auto machine = read_body<MachineResponse>(*res);
  if (!machine || machine->data.id.empty() || machine->data.id.size() > kMaxMachineIdBytes)
    return reply::Error{std::string(kRegisterFailed)};
  return reply::MachineRegistered{std::move(machine->data.id)};
}

ApiReply run(HttpAgent& agent, request::FetchChangelog& r) {
  Call c(agent, "GET", r.server, "/data/changelog/content.json");
  api_common_headers(c.http, {});
  auto res = c.send();
  if (!res || res->status() >= 400) return reply::Changelog{};
  auto changelog = read_body<api::Changelog>(*res);
  if (!changelog) return reply::Changelog{};
  return reply::Changelog{std::move(*changelog)};
}

ApiReply run(HttpAgent& agent, request::FetchDowntime& r) {
  Call c(agent, "GET", r.server, "/data/notifications/downtime_2.json");
  api_common_headers(c.http, {});
  c.http.total_timeout = kDowntimeTimeout;
  auto res = c.send();
  if (!res) return reply::Downtime{reply::DowntimeFailed{}};
  if (res->status() == 403 || res->status() == 404) return reply::Downtime{reply::DowntimeNotFound{}};
  if (res->status() >= 400) return reply::Downtime{reply::DowntimeFailed{}};
  auto notice = read_body<api::Downtime>(*res);
  if (!notice) return reply::Downtime{reply::DowntimeFailed{}};
  return reply::Downtime{std::move(*notice)};
}

}  // namespace

RequestClass request_class(const ApiRequest& request) {
  if (std::holds_alternative<request::ListHosts>(request)) return RequestClass::HostList;
  if (std::holds_alternative<request::Me>(request) || std::holds_alternative<request::Heartbeat>(request) ||
      std::holds_alternative<request::RecordAttempt>(request) ||
      std::holds_alternative<request::FetchChangelog>(request) ||
      std::holds_alternative<request::FetchDowntime>(request))
    return RequestClass::Background;
  return RequestClass::UserAction;
}

ApiReply api_dispatch(HttpAgent& agent, ApiRequest request) {
  return std::visit([&agent](auto& r) { return run(agent, r); }, request);
}

ApiReply api_call(ApiRequest request) {
  HttpAgent& agent = core::thread_object<HttpAgent>();  // one per thread, reused so connections are too
  RequestClass cls = request_class(request);
  ApiReply answer = api_dispatch(agent, std::move(request));
  if (auto* err = std::get_if<reply::Error>(&answer)) err->request_class = cls;
  return answer;
}

void api_common_headers(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("X-Quillmere-OS", std::string(kClientOs));
  request.headers.emplace_back("X-Quillmere-Platform", std::string(kClientPlatform));
  request.headers.emplace_back("X-Quillmere-App-Version", std::string(core::kProgramVersion));
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

reply::Error api_error_text(const FailedExchange& failure) {
  if (failure.transport) {
    return reply::Error{"오류 [-800] 서버에 연결할 수 없습니다 (" + *failure.transport +
                        "). 인터넷(네트워크) 연결을 확인하세요."};
  }
  std::string server_text;
  if (auto body = core::json::parse<ErrorResponse>(failure.body)) {
    server_text = body->message.empty() ? body->error : body->message;
  } else {
    server_text = "서버 오류 " + std::to_string(failure.status);
  }
  if (failure.status == 429) server_text = "요청이 너무 많습니다 (서버가 잠시 쉬라고 했습니다)";
  return reply::Error{"오류 [" + std::to_string(failure.status) + "] " + server_text + ". " +
                          std::string(hint_for(failure.status)),
                      failure.status == 401 || failure.status == 403};
}

reply::Error api_error_reply(const core::Error& read_error) {
  return reply::Error{"Failed to read JSON: " + read_error.message};
}

std::optional<std::string> take_pending_rename() {
  std::lock_guard lock(g_rename_mu);
  return std::exchange(g_pending_rename, std::nullopt);
}

std::string api_base_url(std::string_view server) {
  std::string_view s = core::trim_white_space(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string encode_path_segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be taken as path steps, so their dots are encoded too.
  const bool only_dots = value.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    bool keep = unreserved && !only_dots;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace api
