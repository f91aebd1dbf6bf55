#include "api/http_client.h"

#include "api/curl_transfer.h"
#include "core/unicode.h"
#include "core/helpers.h"

namespace api {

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
    case TransportError::TimedOut: return "Timed Out";
    case TransportError::RedirectRefused: return "Redirect Refused";
    case TransportError::SourceFailed: return "Body Source Failed";
  }
  return "Network Error";
}

core::Error transport_error(TransportError e) {
  auto kind = (e == TransportError::BadUrl || e == TransportError::UnknownScheme) ? core::ErrorKind::InvalidData
                                                                                   : core::ErrorKind::Io;
  return core::Error{kind, std::string(transport_error_name(e))};
}

std::string user_agent() { return "Quillmere/" + std::string(core::kProgramVersion); }

HttpResponse::HttpResponse(detail::CurlTransfer* t, std::uint64_t generation, int status,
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
  if (transfer_ && transfer_->generation() == generation_) transfer_->detach();
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (core::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t HttpResponse::read(char* buf, std::size_t n) {
  if (transfer_ == nullptr || transfer_->generation() != generation_) return 0;
  auto got = transfer_->read_body(buf, n, truncated_);
  if (!got) {
    if (!failure_) failure_ = got.error();
    return 0;
  }
  return *got;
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

HttpAgent::HttpAgent(HttpSettings settings) : settings_(settings), transfer_(std::make_unique<detail::CurlTransfer>()) {}

HttpAgent::~HttpAgent() { transfer_->detach(); }

core::Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (detail::bad_header(name, value)) return core::invalid_data(std::string(kBadHeaderValue));
  }
  detail::CurlTransfer& t = *transfer_;
  if (!t.usable()) return transport_error(TransportError::NetworkError);
  t.detach();

  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout.value_or(settings_.total_timeout);
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;

  for (int hop = 0;; ++hop) {
    auto origin = detail::parse_origin(url);
    if (!origin) return origin.error();
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return transport_error(TransportError::NetworkError);

    detail::TransferOptions o;
    o.url = url;
    o.method = method;
    o.headers = &request.headers;
    o.body.bytes = body ? &*body : nullptr;
    o.connect_timeout_ms = static_cast<long>(settings_.connect_timeout.count());
    o.total_timeout_ms = static_cast<long>(remaining.count());
    o.low_speed_time_s = static_cast<long>(settings_.idle_timeout.count());
    o.body_cap = settings_.body_cap;
    o.stop = settings_.stop;
    if (!t.start(o)) return transport_error(t.failure());

    const int status = t.status();
    auto location = t.redirect_url();
    if (status >= 300 && status < 400 && location) {
      t.detach();
      auto next_origin = detail::parse_origin(*location);
      const bool allowed = next_origin && (settings_.cross_origin_redirects
                                               ? !(origin->scheme == "https" && next_origin->scheme == "http")
                                               : *next_origin == *origin);
      if (!allowed) return transport_error(TransportError::RedirectRefused);
      if (hop >= settings_.max_redirects) return transport_error(TransportError::TooManyRedirects);
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
      }
      url = std::move(*location);
      continue;
    }
    return HttpResponse(&t, t.generation(), status, t.headers());
  }
}

}  // namespace api
