// The libcurl transfer shared by the two HTTP clients of this library (HttpAgent for the product's
// server, CloudAgent for the cloud services): one easy handle on a multi handle of its own, driven
// on the caller's thread, whose reply body is handed out as it arrives. Internal to src/api; no
// libcurl header leaks from here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "core/result.h"

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;
struct curl_slist;

namespace api::detail {

struct CurlEasyDeleter {
  void operator()(CURL* c) const;
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const;
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const;
};
struct CurlShareDeleter {
  void operator()(CURLSH* s) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

void curl_global_once();

struct Origin {
  std::string scheme, host, port;  // scheme and host in lower case; the port as a number text
  bool operator==(const Origin&) const = default;
};
// The scheme, host and port of an absolute http or https address, or the transport failure that
// refuses it. libcurl would guess a scheme for "host/path", so the scheme is checked here first.
core::Result<Origin> parse_origin(const std::string& url);

// A header name or value that could end the header line or start another one.
bool bad_header(const std::string& name, const std::string& value);

// Where the bytes of a request body come from.
struct BodyPlan {
  const std::string* bytes = nullptr;  // sent with its length (the transfer keeps its own copy)
  // Streamed instead: exactly `length` bytes pulled from the source as libcurl sends.
  const std::function<core::Result<std::size_t>(std::span<char>)>* source = nullptr;
  std::uint64_t length = 0;
};

struct TransferOptions {
  std::string url;
  std::string method;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  BodyPlan body;
  long connect_timeout_ms = 0;
  long total_timeout_ms = 0;    // 0: none
  long low_speed_time_s = 0;    // 0: none; else the transfer fails after this long below 1 byte/s
  std::uint64_t body_cap = UINT64_MAX;
  CURLSH* share = nullptr;
  // Time-outs fail as TimedOut (else as NetworkError, the product-server client's rule).
  bool name_timeouts = false;
  // A stop asked of it ends the transfer at once, as a NetworkError (see HttpSettings::stop).
  std::stop_token stop{};
};

// One transfer at a time on one easy handle. Used by one thread at a time.
class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  bool usable() const { return multi_ && easy_; }
  // Counts starts: a reader of an older start reads nothing.
  std::uint64_t generation() const { return generation_; }

  // Starts the request and waits for its final status line and headers; false on a failure (see
  // failure()). A transfer still running from an earlier start is dropped first.
  bool start(const TransferOptions& options);
  int status() const;
  // The Location of a redirect reply, resolved against the request's address.
  std::optional<std::string> redirect_url() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The next body bytes: up to n, 0 at the end of the body or at the cap. A transfer that failed
  // gives its failure once the bytes before it are read. `truncated` tells that the cap cut the body.
  core::Result<std::size_t> read_body(char* buf, std::size_t n, bool& truncated);
  // Stops the transfer; the connection is closed unless it finished.
  void detach();
  // The streamed request body must not be pulled any more (its owner is gone).
  void drop_source() { source_ = nullptr; }
  // The failure that ended the transfer before a status arrived or while the body was read.
  TransportError failure() const;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* user);
  void collect_done();
  template <typename Pred>
  void pump(Pred until);
  std::size_t unread() const { return body_.size() - body_pos_; }

  CurlMulti multi_;
  CurlEasy easy_;
  CurlSlist header_list_;
  std::string request_body_;
  const std::function<core::Result<std::size_t>(std::span<char>)>* source_ = nullptr;
  std::uint64_t source_left_ = 0;
  bool source_failed_ = false;

  std::uint64_t generation_ = 0;
  bool attached_ = false;
  bool done_ = false;
  int result_ = 0;  // CURLcode
  bool status_line_seen_ = false;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;          // received, not yet read
  std::size_t body_pos_ = 0;  // first unread byte of body_
  bool paused_ = false;
  std::uint64_t delivered_ = 0;
  std::uint64_t body_cap_ = UINT64_MAX;
  bool name_timeouts_ = false;
  std::stop_token stop_;
};

// A share of DNS answers and TLS sessions between the transfers of one agent, safe across threads.
class CurlSharedCache {
 public:
  CurlSharedCache();
  ~CurlSharedCache();
  CurlSharedCache(const CurlSharedCache&) = delete;
  CurlSharedCache& operator=(const CurlSharedCache&) = delete;
  CURLSH* get() const { return share_.get(); }

 private:
  struct Locks;
  std::unique_ptr<Locks> locks_;
  CurlShare share_;
};

}  // namespace api::detail
