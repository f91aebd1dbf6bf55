#include "api/curl_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "core/crypto_init.h"
#include "core/unicode.h"

namespace api::detail {
namespace {

// A transfer stops taking body bytes from libcurl while this much is waiting to be read.
constexpr std::size_t kPauseAt = 64 * 1024;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

TransportError map_curl_error(CURLcode code, bool status_line_seen, bool name_timeouts) {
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
    case CURLE_OPERATION_TIMEDOUT:
      return name_timeouts ? TransportError::TimedOut : TransportError::NetworkError;
    default:
      return TransportError::NetworkError;
  }
}

}  // namespace

void CurlEasyDeleter::operator()(CURL* c) const { curl_easy_cleanup(c); }
void CurlMultiDeleter::operator()(CURLM* m) const { curl_multi_cleanup(m); }
void CurlSlistDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }
void CurlShareDeleter::operator()(CURLSH* s) const { curl_share_cleanup(s); }

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::prepare_crypto();  // before libcurl sets OpenSSL up
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool bad_header(const std::string& name, const std::string& value) {
  // A line break in a value would end the header and let the rest add headers of its own.
  static constexpr std::string_view kLineBreaks("\r\n\0", 3);
  return name.find_first_of(":\r\n") != std::string::npos || value.find_first_of(kLineBreaks) != std::string::npos;
}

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
  scheme = core::ascii_lower(scheme);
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
  return Origin{scheme, core::ascii_lower(*host), *port};
}

CurlTransfer::CurlTransfer() {
  curl_global_once();
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
}

CurlTransfer::~CurlTransfer() { detach(); }

void CurlTransfer::detach() {
  if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
  attached_ = false;
  source_ = nullptr;
}

void CurlTransfer::collect_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
}

template <typename Pred>
void CurlTransfer::pump(Pred until) {
  // A stop asked on another thread wakes the wait below at once.
  std::stop_callback wake(stop_, [multi = multi_.get()] { curl_multi_wakeup(multi); });
  while (!until() && !done_) {
    if (stop_.stop_requested()) {
      detach();  // an unfinished transfer's connection is closed with it
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    collect_done();
    if (until() || done_) break;
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
}

std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: a 1xx interim reply, or the reply of the next hop.
    t->status_line_seen_ = true;
    t->headers_.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers_.emplace_back(std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t CurlTransfer::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  if (t->unread() >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->body_pos_ == t->body_.size()) {
    t->body_.clear();
    t->body_pos_ = 0;
  }
  t->body_.append(data, size * n);
  return size * n;
}

std::size_t CurlTransfer::on_read(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, t->source_left_));
  if (want == 0) return 0;
  if (t->source_ == nullptr) {
    t->source_failed_ = true;
    return CURL_READFUNC_ABORT;
  }
  auto got = (*t->source_)(std::span<char>(data, want));
  if (!got || *got == 0 || *got > want) {
    t->source_failed_ = true;
    return CURL_READFUNC_ABORT;
  }
  t->source_left_ -= *got;
  return *got;
}

bool CurlTransfer::start(const TransferOptions& o) {
  if (!usable()) {
    done_ = false;
    headers_done_ = false;
    return false;
  }
  detach();
  ++generation_;

  CURL* e = easy_.get();
  curl_easy_reset(e);  // keeps the connection cache of the multi handle
  header_list_.reset();
  const bool has_body = o.body.bytes != nullptr || o.body.source != nullptr;
  if (o.headers) {
    for (const auto& [name, value] : *o.headers) {
      std::string line = name + ": " + value;
      if (value.empty()) line = name + ";";  // libcurl's form of a header with an empty value
      header_list_.reset(curl_slist_append(header_list_.release(), line.c_str()));
    }
  }
  if (has_body) header_list_.reset(curl_slist_append(header_list_.release(), "Expect:"));

  curl_easy_setopt(e, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.total_timeout_ms);
  if (o.low_speed_time_s > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, o.low_speed_time_s);
  }
  if (o.share) curl_easy_setopt(e, CURLOPT_SHARE, o.share);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  source_ = o.body.source;
  source_left_ = o.body.source ? o.body.length : 0;
  source_failed_ = false;
  if (o.body.source) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (o.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.length));
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(o.body.length));
    }
  } else if (o.body.bytes || o.method == "POST") {
    request_body_ = o.body.bytes ? *o.body.bytes : std::string();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (o.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  const bool standard = o.method == "GET" || o.method == "POST" || (o.method == "PUT" && o.body.source);
  if (!standard) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o.method.c_str());

  done_ = false;
  result_ = CURLE_OK;
  status_line_seen_ = false;
  headers_done_ = false;
  headers_.clear();
  body_.clear();
  body_pos_ = 0;
  paused_ = false;
  delivered_ = 0;
  body_cap_ = o.body_cap;
  name_timeouts_ = o.name_timeouts;
  stop_ = o.stop;
  if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) return false;
  attached_ = true;

  pump([&] { return headers_done_; });
  if (!headers_done_) detach();
  return headers_done_;
}

int CurlTransfer::status() const {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

std::optional<std::string> CurlTransfer::redirect_url() const {
  char* location = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return std::nullopt;
  return std::string(location);
}

TransportError CurlTransfer::failure() const {
  if (source_failed_) return TransportError::SourceFailed;
  if (!done_) return TransportError::NetworkError;
  return map_curl_error(static_cast<CURLcode>(result_), status_line_seen_, name_timeouts_);
}

core::Result<std::size_t> CurlTransfer::read_body(char* buf, std::size_t n, bool& truncated) {
  if (n == 0) return std::size_t{0};
  for (;;) {
    if (unread() > 0) break;
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver at once
      continue;
    }
    if (done_) {
      if (result_ != CURLE_OK) return transport_error(failure());
      return std::size_t{0};
    }
    if (!attached_) return std::size_t{0};
    pump([&] { return unread() > 0 || paused_; });
  }
  // A body past the cap reads as ending there; one of exactly the cap is whole.
  if (delivered_ >= body_cap_) {
    truncated = true;
    return std::size_t{0};
  }
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({n, unread(), body_cap_ - delivered_}));
  std::memcpy(buf, body_.data() + body_pos_, take);
  body_pos_ += take;
  delivered_ += take;
  return take;
}

struct CurlSharedCache::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Locks*>(user)->by_data[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Locks*>(user)->by_data[static_cast<std::size_t>(data)].unlock();
  }
};

CurlSharedCache::CurlSharedCache() : locks_(std::make_unique<Locks>()) {
  curl_global_once();
  share_.reset(curl_share_init());
  if (!share_) return;
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Locks::lock);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Locks::unlock);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlSharedCache::~CurlSharedCache() = default;

}  // namespace api::detail
