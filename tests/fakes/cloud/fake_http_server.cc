#include "fakes/cloud/fake_http_server.h"

#include <algorithm>

#include "core/unicode.h"
#include "platform/socket.h"

namespace fakes {
namespace {

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [k, v] : headers)
    if (core::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> find_param(std::string_view query, std::string_view name) {
  for (auto& [k, v] : query_params(query))
    if (k == name) return v;
  return std::nullopt;
}

bool matches(const FakeFault& f, const FakeRequest& r) {
  return (f.method.empty() || f.method == r.method) && r.path.starts_with(f.path_prefix) &&
         (f.query_part.empty() || r.query.find(f.query_part) != std::string::npos);
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> LoggedRequest::param(std::string_view name) const { return find_param(query, name); }

void RequestLog::add(LoggedRequest request) {
  std::lock_guard lock(mu_);
  if (observer_) observer_(request);
  entries_.push_back(std::move(request));
}

void RequestLog::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::size_t RequestLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t RequestLog::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const LoggedRequest& r) {
    return (method.empty() || r.method == method) && r.path.starts_with(path_prefix);
  }));
}

std::vector<std::pair<std::string, std::string>> query_params(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    out.emplace_back(url_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> FakeRequest::param(std::string_view name) const { return find_param(query, name); }

bool FakeRequest::read_body(const std::function<void(std::string_view)>& sink) {
  auto take = [&](std::string_view piece) {
    if (logged_.size() < LoggedRequest::kLoggedBody)
      logged_.append(piece.substr(0, LoggedRequest::kLoggedBody - logged_.size()));
    received_ += piece.size();
    left_ -= piece.size();
    if (sink) sink(piece);
  };
  if (left_ > 0 && !buffer_->empty()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_->size()));
    take(std::string_view(buffer_->data(), n));
    buffer_->erase(0, n);
  }
  char buf[64 * 1024];
  while (left_ > 0) {
    const long n = platform::sock::recv(fd_, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, left_)));
    if (n < 0 && platform::sock::interrupted()) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return !broken_;
}

std::optional<std::string> FakeRequest::body() {
  std::string out;
  if (!read_body([&](std::string_view piece) { out.append(piece); })) return std::nullopt;
  return out;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer(Handler handler, Options options)
    : handler_(std::move(handler)),
      address_(options.address),
      log_(options.log ? std::move(options.log) : std::make_shared<RequestLog>()) {
  listener_ = std::make_unique<LoopbackListener>(0, [this](core::UniqueFd& c) { serve(c); }, options.address);
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() { listener_->stop(); }

std::string FakeHttpServer::origin() const { return "http://" + address_ + ":" + std::to_string(port()); }

void FakeHttpServer::script(FakeFault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

std::optional<FakeResponse> FakeHttpServer::scripted(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!matches(*it, request)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    FakeResponse response = it->response;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return response;
  }
  return std::nullopt;
}

void FakeHttpServer::serve(core::UniqueFd& connection) {
  const int fd = connection.get();
  std::string buffer;
  for (;;) {
    auto head = read_http_head(fd, buffer);
    if (!head) return;
    buffer.erase(0, head->size);

    FakeRequest request;
    request.method = std::move(head->method);
    request.target = std::move(head->target);
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
    request.headers = std::move(head->headers);
    request.content_length = head->content_length;
    request.fd_ = fd;
    request.buffer_ = &buffer;
    request.left_ = head->chunked ? 0 : head->content_length;

    FakeResponse response;
    if (head->chunked) {
      response = FakeResponse::json(411, "{\"error\":\"chunked bodies are not taken\"}");
      response.close = true;
    } else if (auto fault = scripted(request)) {
      response = std::move(*fault);
    } else {
      response = handler_(request);
    }
    request.read_body(nullptr);  // whatever the handler left

    LoggedRequest logged{address_ + ":" + std::to_string(port()), request.method, request.path, request.query,
                         request.headers, request.received_, std::move(request.logged_),
                         response.drop || request.broken_ ? 0 : response.status};
    log_->add(std::move(logged));
    if (response.drop || request.broken_) return;

    const std::string_view content = response.shared
                                         ? std::string_view(*response.shared).substr(response.offset, response.length)
                                         : std::string_view(response.body);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(http_reason(response.status)) + "\r\n";
    for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
    if (response.close) out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    if (!write_all(fd, out)) return;
    if (request.method != "HEAD" && !write_all(fd, content)) return;
    auto connection_header = request.header("Connection");
    if (response.close || head->chunked || (connection_header && core::ascii_iequals(*connection_header, "close"))) {
      platform::sock::shutdown_sending(fd);
      return;
    }
  }
}

// (first, last) of a "bytes=a-b" or "bytes=a-" range over `size` bytes; nothing for another form.
// A first byte at or past the end gives first > last.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(const std::string& header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  auto dash = header.find('-');
  if (dash == std::string::npos || dash == 6) return std::nullopt;
  std::uint64_t first = std::stoull(header.substr(6, dash - 6));
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (dash + 1 < header.size()) last = std::min<std::uint64_t>(last, std::stoull(header.substr(dash + 1)));
  if (first >= size) return std::pair<std::uint64_t, std::uint64_t>{1, 0};
  return std::pair{first, last};
}

std::string bearer_token(const FakeRequest& request) {
  auto auth = request.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return auth->substr(7);
}

}  // namespace fakes
