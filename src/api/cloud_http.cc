#include "api/cloud_http.h"

#include <algorithm>
#include <mutex>

#include "api/curl_transfer.h"
#include "core/unicode.h"

namespace api {
namespace {

// Idle transfers kept for reuse (each keeps its connections open); more are closed.
constexpr std::size_t kIdleTransfers = 4;
// Redirects followed per request.
constexpr int kMaxRedirects = 5;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct CloudReply::Pool {
  detail::CurlSharedCache shared;  // first: the transfers below use it until they are gone
  std::mutex mu;
  std::vector<std::unique_ptr<detail::CurlTransfer>> idle;  // guarded by mu

  std::unique_ptr<detail::CurlTransfer> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<detail::CurlTransfer>();
  }

  void give_back(std::unique_ptr<detail::CurlTransfer> t) {
    t->detach();
    std::lock_guard lock(mu);
    if (idle.size() < kIdleTransfers) idle.push_back(std::move(t));
  }
};

CloudHttpSettings storage_agent_settings() { return CloudHttpSettings{}; }

CloudHttpSettings token_agent_settings(std::chrono::milliseconds total) {
  CloudHttpSettings s;
  s.idle_timeout = std::chrono::seconds(0);
  s.total_timeout = total;
  return s;
}

CloudReply::CloudReply(std::shared_ptr<Pool> pool, std::unique_ptr<detail::CurlTransfer> transfer, int status,
                       std::vector<std::pair<std::string, std::string>> headers)
    : pool_(std::move(pool)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}

CloudReply::CloudReply(CloudReply&& o) noexcept
    : pool_(std::move(o.pool_)), transfer_(std::move(o.transfer_)), status_(o.status_), headers_(std::move(o.headers_)) {}

CloudReply& CloudReply::operator=(CloudReply&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
  }
  return *this;
}

CloudReply::~CloudReply() { release(); }

void CloudReply::release() {
  if (transfer_ && pool_) pool_->give_back(std::move(transfer_));
  transfer_.reset();
}

std::optional<std::string> CloudReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (core::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

core::Result<std::size_t> CloudReply::read(char* buf, std::size_t n) {
  if (!transfer_) return std::size_t{0};
  bool truncated = false;
  return transfer_->read_body(buf, n, truncated);
}

core::Result<std::string> CloudReply::read_all(std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto got = read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return out;
    if (out.size() + *got > limit) return core::invalid_data("응답이 너무 깁니다");
    out.append(buf, *got);
  }
}

CloudAgent::CloudAgent(CloudHttpSettings settings) : settings_(settings), pool_(std::make_shared<CloudReply::Pool>()) {}

CloudAgent::~CloudAgent() = default;

core::Result<CloudReply> CloudAgent::send(const CloudRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (detail::bad_header(name, value)) return core::invalid_data(std::string(kBadHeaderValue));
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (settings_.total_timeout) deadline = std::chrono::steady_clock::now() + *settings_.total_timeout;

  std::string url = request.url;
  std::string method = request.method;
  auto headers = request.headers;
  std::optional<std::string> body = request.body;
  bool streamed = static_cast<bool>(request.source);

  std::unique_ptr<detail::CurlTransfer> t = pool_->take();
  auto fail = [&](TransportError e) -> core::Error {
    pool_->give_back(std::move(t));
    return transport_error(e);
  };
  if (!t->usable()) return fail(TransportError::NetworkError);

  for (int hop = 0;; ++hop) {
    auto origin = detail::parse_origin(url);
    if (!origin) {
      pool_->give_back(std::move(t));
      return origin.error();
    }
    detail::TransferOptions o;
    o.url = url;
    o.method = method;
    o.headers = &headers;
    if (streamed) {
      o.body.source = &request.source;
      o.body.length = request.source_length;
    } else if (body) {
      o.body.bytes = &*body;
    }
    o.connect_timeout_ms = static_cast<long>(settings_.connect_timeout.count());
    if (deadline) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return fail(TransportError::TimedOut);
      o.total_timeout_ms = static_cast<long>(remaining.count());
    }
    o.low_speed_time_s = static_cast<long>(settings_.idle_timeout.count());
    o.share = pool_->shared.get();
    o.name_timeouts = true;
    if (!t->start(o)) return fail(t->failure());

    const int status = t->status();
    auto location = t->redirect_url();
    if (settings_.follow_redirects && is_redirect(status) && location) {
      t->detach();
      if (hop >= kMaxRedirects) return fail(TransportError::TooManyRedirects);
      auto next = detail::parse_origin(*location);
      if (!next) {
        pool_->give_back(std::move(t));
        return next.error();
      }
      if (origin->scheme == "https" && next->scheme == "http") return fail(TransportError::RedirectRefused);
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
        streamed = false;
      } else if (streamed) {
        return fail(TransportError::RedirectRefused);
      }
      std::erase_if(headers, [](const auto& h) { return core::ascii_iequals(h.first, "Authorization"); });
      url = std::move(*location);
      continue;
    }
    t->drop_source();
    auto reply_headers = t->headers();
    return CloudReply(pool_, std::move(t), status, std::move(reply_headers));
  }
}

}  // namespace api
