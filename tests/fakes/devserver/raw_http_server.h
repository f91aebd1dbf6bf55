// A small HTTP/1.1 server on 127.0.0.1 for tests that must see requests byte for byte or script
// exact replies: every request is recorded as received (request line, header lines in order, body),
// and a handler answers it with a status, headers and body, with raw bytes, after a delay, or by
// dropping the connection. Keep-alive connections are served until the client closes them. The
// newest kKeptRequests requests are kept, so that a flood of requests cannot fill the memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/devserver/loopback_listener.h"

namespace fakes {

struct RawRequest {
  std::string raw;  // everything received for this request, body included
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const;   // the target without its query
  std::string query() const;  // the text after "?", or empty
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The header names in the order they were sent.
  std::vector<std::string> header_names() const;
};

struct RawResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  std::optional<std::string> raw;      // sent instead of status, headers and body
  std::chrono::milliseconds delay{0};  // waited before answering; cut short by stop()
  // The answer in `drip_pieces` pieces with this pause before each after the first (a slow link).
  std::chrono::milliseconds drip{0};
  int drip_pieces = 1;
  bool drop = false;                   // close the connection without an answer
  bool close = false;                  // close the connection after the answer

  static RawResponse json(int status, std::string body);
};

class RawHttpServer {
 public:
  using Handler = std::function<RawResponse(const RawRequest&)>;
  static constexpr std::size_t kKeptRequests = 10'000;

  explicit RawHttpServer(Handler handler, std::uint16_t port = 0);
  ~RawHttpServer();

  std::uint16_t port() const { return listener_.port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RawRequest> requests() const;
  void stop();

 private:
  void serve(core::UniqueFd& connection);
  bool wait(std::chrono::milliseconds d);  // false when stopped

  Handler handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;            // guarded by mu_
  std::deque<RawRequest> requests_;  // guarded by mu_
  LoopbackListener listener_;        // last: its threads use the members above
};

// The request line and header lines of one request.
struct HttpHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
  bool chunked = false;     // a Transfer-Encoding header was sent
  std::size_t size = 0;     // bytes of the head, the empty line included
};
// Reads from the socket until the end of a head (at most 64 KiB); `buffer` gets everything read,
// which may hold body bytes after the head. Nothing at a clean end of the connection or on
// malformed input.
std::optional<HttpHead> read_http_head(int fd, std::string& buffer);
// Reads one HTTP/1.1 request (Content-Length bodies only) from a socket; nothing at a clean end
// of the connection or on malformed input.
std::optional<RawRequest> read_http_request(int fd);
// The percent-decoded text ('+' stays '+'; a '%' without two hex digits stays as it is).
std::string url_decode(std::string_view text);
// The reason phrase of a status ("Not Found"), "Status" for one without a phrase here.
std::string_view http_reason(int status);
// "http://127.0.0.1:PORT" of a port that was just bound and released, so nothing listens there.
std::string closed_loopback_url();
// Writes all bytes; false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace fakes
