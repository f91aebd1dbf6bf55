#include "fakes/devserver/raw_http_server.h"

#include <algorithm>

#include "core/helpers.h"
#include "platform/socket.h"
#include "support/dead_port.h"

namespace fakes {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 32u << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? core::hex_digit_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? core::hex_digit_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 411: return "Length Required";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

std::string RawRequest::path() const { return target.substr(0, target.find('?')); }

std::string RawRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> RawRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

RawResponse RawResponse::json(int status, std::string body) {
  RawResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string closed_loopback_url() { return "http://127.0.0.1:" + std::to_string(test_support::dead_port()); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = platform::sock::send(fd, bytes.data(), bytes.size());
    if (n < 0 && platform::sock::interrupted()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpHead> read_http_head(int fd, std::string& buffer) {
  std::size_t head_end = buffer.find("\r\n\r\n");
  char buf[4096];
  while (head_end == std::string::npos) {
    if (buffer.size() > kMaxHead) return std::nullopt;
    const long n = platform::sock::recv(fd, buf, sizeof buf);
    if (n < 0 && platform::sock::interrupted()) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(buf, static_cast<std::size_t>(n));
    head_end = buffer.find("\r\n\r\n");
  }
  HttpHead out;
  out.size = head_end + 4;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (iequals(name, "Content-Length")) out.content_length = std::strtoull(value.c_str(), nullptr, 10);
    if (iequals(name, "Transfer-Encoding")) out.chunked = true;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<RawRequest> read_http_request(int fd) {
  RawRequest req;
  auto head = read_http_head(fd, req.raw);
  if (!head || head->chunked) return std::nullopt;  // chunked bodies are not needed by our clients
  if (head->content_length > kMaxBody) return std::nullopt;
  req.method = std::move(head->method);
  req.target = std::move(head->target);
  req.headers = std::move(head->headers);
  const std::size_t body_start = head->size;
  const std::size_t content_length = head->content_length;
  char buf[4096];
  while (req.raw.size() < body_start + content_length) {
    const long n = platform::sock::recv(fd, buf, std::min(sizeof buf, body_start + content_length - req.raw.size()));
    if (n < 0 && platform::sock::interrupted()) continue;
    if (n <= 0) return std::nullopt;
    req.raw.append(buf, static_cast<std::size_t>(n));
  }
  req.body = req.raw.substr(body_start, content_length);
  return req;
}

RawHttpServer::RawHttpServer(Handler handler, std::uint16_t port)
    : handler_(std::move(handler)), listener_(port, [this](core::UniqueFd& c) { serve(c); }) {}

RawHttpServer::~RawHttpServer() { stop(); }

std::string RawHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void RawHttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  listener_.stop();
}

bool RawHttpServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void RawHttpServer::serve(core::UniqueFd& connection) {
  for (;;) {
    auto req = read_http_request(connection.get());
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      if (requests_.size() > kKeptRequests) requests_.pop_front();
    }
    RawResponse res = handler_(*req);
    if (res.delay.count() > 0 && !wait(res.delay)) return;
    if (res.drop) return;
    std::string out;
    if (res.raw) {
      out = *res.raw;
    } else {
      out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(http_reason(res.status)) + "\r\n";
      for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
      if (req->method != "HEAD") out += res.body;
    }
    if (res.drip.count() > 0 && res.drip_pieces > 1) {
      const std::size_t piece = (out.size() + static_cast<std::size_t>(res.drip_pieces) - 1) / res.drip_pieces;
      for (std::size_t at = 0; at < out.size(); at += piece) {
        if (at > 0 && !wait(res.drip)) return;
        if (!write_all(connection.get(), std::string_view(out).substr(at, piece))) return;
      }
    } else if (!write_all(connection.get(), out)) {
      return;
    }
    auto connection_header = req->header("Connection");
    if (res.raw || res.close || (connection_header && iequals(*connection_header, "close"))) {
      platform::sock::shutdown_sending(connection.get());
      return;
    }
  }
}

}  // namespace fakes
