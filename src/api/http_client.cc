#include "api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/crypto_init.h"
#include "core/helpers.h"

namespace api {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A transfer stops taking body bytes from libcurl while this much is waiting to be read.
constexpr std::size_t kPauseAt = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::prepare_crypto();  // before libcurl sets OpenSSL up
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The scheme, host and port of an absolute http or https address, or the transport failure that
// refuses it. libcurl would guess a scheme for "host/path", so the scheme is checked here first.
core::Result<Origin> parse_origin(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return transport_error(TransportError::BadUrl);
  std::string scheme = url.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return transport_error(TransportError::BadUrl);
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  if (scheme != "http" && scheme != "https") return transport_error(TransportError::UnknownScheme);
  // libcurl reads "http:///path" as the host "path"; an empty authority is no address.
  if (url.compare(sep + 3, 1, "/") == 0 || sep + 3 == url.size()) return transport_error(TransportError::BadUrl);

  CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return transport_error(TransportError::BadUrl);
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
  };
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return transport_error(TransportError::BadUrl);
  std::transform(host->begin(), host->end(), host->begin(), ascii_lower);
  return Origin{scheme, *host, *port};
}

TransportError map_curl_error(CURLcode code, bool status_line_seen) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return TransportError::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before the request; libcurl says this of a status line it cannot read.
      return TransportError::BadStatus;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::DnsFailed;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportError::ConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
      return status_line_seen ? TransportError::BadHeader : TransportError::BadStatus;
    default:
      return TransportError::NetworkError;
  }
}

}  // namespace

std::string_view transport_error_name(TransportError e) {
  switch (e) {
    case TransportError::BadUrl: return "Bad URL";
    case TransportError::UnknownScheme: return "Unknown Scheme";
    case TransportError::DnsFailed: return "Dns Failed";
    case TransportError::ConnectionFailed: return "Connection Failed";
    case TransportError::TooManyRedirects: return "Too Many Redirects";
    case TransportError::BadStatus: return "Bad Status";
    case TransportError::BadHeader: return "Bad Header";
    case TransportError::NetworkError: return "Network Error";
  }
  return "Network Error";
}

core::Error transport_error(TransportError e) {
  auto kind = (e == TransportError::BadUrl || e == TransportError::UnknownScheme) ? core::ErrorKind::InvalidData
                                                                                   : core::ErrorKind::Io;
  return core::Error{kind, std::string(transport_error_name(e))};
}

std::string user_agent() { return "Quillmere/" + std::string(core::kProgramVersion); }

// The state of the one transfer an agent runs at a time. Lives on the agent's thread.
struct HttpResponse::Transfer {
  CurlMulti multi;
  CurlEasy easy;
  CurlSlist header_list;
  std::string request_body;
  char error_text[CURL_ERROR_SIZE] = {};

  std::uint64_t generation = 0;  // counts sends; a response of an older send reads nothing
  bool attached = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool status_line_seen = false;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;          // received, not yet read
  std::size_t body_pos = 0;  // first unread byte of body
  bool paused = false;
  std::uint64_t delivered = 0;
  std::uint64_t body_cap = 0;

  void detach() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Drives the transfer until `until` holds or the transfer ends.
  template <typename Pred>
  void pump(Pred until) {
    while (!until() && !done) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      collect_done();
      if (until() || done) break;
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }

  std::size_t unread() const { return body.size() - body_pos; }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line: a 1xx interim reply, or the reply of the next hop.
      t->status_line_seen = true;
      t->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->unread() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->body_pos == t->body.size()) {
      t->body.clear();
      t->body_pos = 0;
    }
    t->body.append(data, size * n);
    return size * n;
  }
};

HttpResponse::HttpResponse(Transfer* t, std::uint64_t generation, int status,
                           std::vector<std::pair<std::string, std::string>> headers)
    : transfer_(t), generation_(generation), status_(status), headers_(std::move(headers)) {}

HttpResponse::HttpResponse(HttpResponse&& o) noexcept
    : transfer_(std::exchange(o.transfer_, nullptr)),
      generation_(o.generation_),
      status_(o.status_),
      headers_(std::move(o.headers_)),
      failure_(std::move(o.failure_)),
      truncated_(o.truncated_) {}

HttpResponse::~HttpResponse() {
  if (transfer_ && transfer_->generation == generation_) transfer_->detach();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t HttpResponse::read(char* buf, std::size_t n) {
  Transfer* t = transfer_;
  if (t == nullptr || t->generation != generation_ || n == 0) return 0;
  for (;;) {
    if (t->unread() > 0) break;
    if (t->paused) {
      t->paused = false;
      curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);  // may deliver at once
      continue;
    }
    if (t->done) {
      if (t->result != CURLE_OK && !failure_) failure_ = transport_error(map_curl_error(t->result, true));
      return 0;
    }
    t->pump([&] { return t->unread() > 0 || t->paused; });
  }
  // A body past the cap reads as ending there; one of exactly the cap is whole.
  std::uint64_t cap = t->body_cap;
  if (t->delivered >= cap) {
    truncated_ = true;
    return 0;
  }
  std::size_t take = std::min<std::uint64_t>({n, t->unread(), cap - t->delivered});
  std::memcpy(buf, t->body.data() + t->body_pos, take);
  t->body_pos += take;
  t->delivered += take;
  return take;
}

std::string HttpResponse::read_all(std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    std::size_t got = read(buf, std::min(sizeof buf, limit - out.size()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

HttpAgent::HttpAgent(HttpSettings settings) : settings_(settings), transfer_(std::make_unique<HttpResponse::Transfer>()) {
  global_init();
  transfer_->multi.reset(curl_multi_init());
  transfer_->easy.reset(curl_easy_init());
}

HttpAgent::~HttpAgent() { transfer_->detach(); }

core::Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  // A line break in a value would end the header and let the rest add headers of its own.
  static constexpr std::string_view kLineBreaks("\r\n\0", 3);
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of(kLineBreaks) != std::string::npos)
      return core::invalid_data(std::string(kBadHeaderValue));
  }
  HttpResponse::Transfer& t = *transfer_;
  if (!t.multi || !t.easy) return transport_error(TransportError::NetworkError);
  t.detach();
  ++t.generation;

  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout.value_or(settings_.total_timeout);
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;

  for (int hop = 0;; ++hop) {
    auto origin = parse_origin(url);
    if (!origin) return origin.error();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return transport_error(TransportError::NetworkError);

    CURL* e = t.easy.get();
    curl_easy_reset(e);  // keeps the connection cache of the multi handle
    t.header_list.reset();
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      if (value.empty()) line = name + ";";  // libcurl's form of a header with an empty value
      t.header_list.reset(curl_slist_append(t.header_list.release(), line.c_str()));
    }
    if (body) t.header_list.reset(curl_slist_append(t.header_list.release(), "Expect:"));

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (body || method == "POST") {
      t.request_body = body.value_or("");
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (method != "GET" && method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());

    t.done = false;
    t.result = CURLE_OK;
    t.status_line_seen = false;
    t.headers_done = false;
    t.headers.clear();
    t.body.clear();
    t.body_pos = 0;
    t.paused = false;
    t.delivered = 0;
    t.body_cap = settings_.body_cap;
    if (curl_multi_add_handle(t.multi.get(), e) != CURLM_OK) return transport_error(TransportError::NetworkError);
    t.attached = true;

    t.pump([&] { return t.headers_done; });
    if (!t.headers_done) {
      TransportError failure =
          t.done ? map_curl_error(t.result, t.status_line_seen) : TransportError::NetworkError;
      t.detach();
      return transport_error(failure);
    }

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location != nullptr) {
      std::string next = location;
      t.detach();
      auto next_origin = parse_origin(next);
      const bool allowed = next_origin && (settings_.cross_origin_redirects
                                               ? !(origin->scheme == "https" && next_origin->scheme == "http")
                                               : *next_origin == *origin);
      if (hop >= settings_.max_redirects || !allowed) return transport_error(TransportError::TooManyRedirects);
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
      }
      url = std::move(next);
      continue;
    }
    return HttpResponse(&t, t.generation, static_cast<int>(status), t.headers);
  }
}

}  // namespace api
