// The one HTTP client of the program, over libcurl. An HttpAgent owns one connection cache and one
// easy handle and serves one request at a time; keep one agent per thread (or per worker) and reuse
// it so that connections to the server are reused.
//
// What every request gets: our own User-Agent, the caller's headers in the caller's order after
// the ones libcurl always sends (Host, User-Agent, Accept), no "Expect: 100-continue", TLS
// certificate checks on, only http and https. An address without a scheme is refused before libcurl
// could guess one. Redirects are followed only while scheme, host and port stay the same (the
// requests carry tokens, keys and passwords) unless the settings allow other origins; any other
// redirect, or more than max_redirects, fails with "Too Many Redirects".
//
// A header name or value that holds CR, LF or NUL (or a name with a colon) is refused before
// anything is sent, with the error kBadHeaderValue.
//
// Failures before a status arrives are transport failures; their Error message is one of the names
// of TransportError (transport_error_name). A status, any status, is a response.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace api {

enum class TransportError {
  BadUrl,             // the address cannot be parsed
  UnknownScheme,      // neither http nor https
  DnsFailed,
  ConnectionFailed,
  TooManyRedirects,   // too many
  // (RedirectRefused below is also the HTTP agent's: a redirect its settings do not follow.)
  BadStatus,          // a malformed status line
  BadHeader,          // a malformed header line
  NetworkError,       // any other input or output failure, time-outs included
  // Only the cloud client (cloud_http.h) tells this apart:
  TimedOut,           // a time-out of the connection, of the whole request or of the wait for bytes
  RedirectRefused,    // a redirect that leaves the origin where it may not, from https to http, or
                      // one that would need a streamed body again
  // Only the cloud client tells this apart:
  SourceFailed,       // the streamed request body failed or ended before its announced length
};

// "Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed", "Too Many Redirects", "Bad Status",
// "Bad Header", "Network Error", "Timed Out", "Redirect Refused", "Body Source Failed".
std::string_view transport_error_name(TransportError e);

inline constexpr std::string_view kBadHeaderValue = "잘못된 머리글 값";
// The Error of a transport failure: its message is the name.
core::Error transport_error(TransportError e);

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, redirects and the reading of the reply body included.
  std::chrono::milliseconds total_timeout{20'000};
  // The longest silence (no byte at all) while a transfer is under way; 0: none.
  std::chrono::seconds idle_timeout{0};
  // Bodies longer than this read as cut here (HttpResponse::truncated tells).
  std::uint64_t body_cap = 16u << 20;
  int max_redirects = 5;
  // Off: a redirect must keep scheme, host and port (requests that carry tokens or keys). On: any
  // http or https address is followed, except from https to plain http; for requests that carry
  // nothing secret and check what they receive.
  bool cross_origin_redirects = false;
  // A stop asked of it (from any thread) ends the exchange in progress at once, the wait for its
  // reply or the reading of its body, as a transport failure (NetworkError), and fails every later
  // one: the owner of a worker that is ending need not wait for a server that does not answer.
  std::stop_token stop{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // sent with its Content-Length
  std::optional<std::chrono::milliseconds> total_timeout;    // replaces the agent's for this request
};

class HttpAgent;
namespace detail {
class CurlTransfer;
}

// A reply whose status line and headers have arrived. The body is read from the connection as it
// comes. Borrows its agent: it must not outlive it, and it becomes empty (reads nothing) once the
// agent sends the next request.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& o) noexcept;
  HttpResponse& operator=(HttpResponse&&) = delete;
  HttpResponse(const HttpResponse&) = delete;
  ~HttpResponse();  // drops what is left of the body

  int status() const { return status_; }
  // Header lines of the final response, in arrival order, names as sent.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;

  // Reads up to n bytes of the body; 0 at its end, at the body cap, or after a transport failure.
  std::size_t read(char* buf, std::size_t n);
  // Reads the rest of the body, at most `limit` bytes of it.
  std::string read_all(std::size_t limit = SIZE_MAX);
  // Set when reading stopped because the connection failed (a time-out included).
  const std::optional<core::Error>& failure() const { return failure_; }
  // True when the body went on past the cap.
  bool truncated() const { return truncated_; }

 private:
  friend class HttpAgent;
  HttpResponse(detail::CurlTransfer* t, std::uint64_t generation, int status,
               std::vector<std::pair<std::string, std::string>> headers);

  detail::CurlTransfer* transfer_;
  std::uint64_t generation_;
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<core::Error> failure_;
  bool truncated_ = false;
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends the request and waits for the final status and headers. A response of an earlier send
  // is dropped first. Called on one thread at a time.
  core::Result<HttpResponse> send(const HttpRequest& request);

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpSettings settings_;
  std::unique_ptr<detail::CurlTransfer> transfer_;
};

// The User-Agent of every request.
std::string user_agent();

}  // namespace api
