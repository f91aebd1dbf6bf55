// The HTTP client of the cloud services (Google, Microsoft and the product server's token relay),
// over libcurl, beside HttpAgent whose rules for the product's own requests stay as they are.
//
// What every request gets: our own User-Agent, the caller's headers in order, TLS certificate
// checks, only http and https, never "Expect: 100-continue". A body is either bytes (a form or a
// JSON text) or a source streamed with an exact Content-Length.
//
// Redirects (unless the agent follows none, when a 3xx is handed back as the reply): at most 5, to
// any host, never from https to http; the Authorization header is never carried to the next hop. A
// 301, 302 or 303 turns a request other than GET and HEAD into a GET without a body; a 307 or 308
// repeats it, which a streamed body cannot do (Redirect Refused).
//
// Failures before a status arrives are transport failures whose Error message is the short name
// of transport_error_name ("Timed Out", "Connection Failed", ...), never an address: upload-session
// and download addresses are credentials.
//
// Threads: one agent serves any number of threads at once. Every reply owns its transfer (an easy
// handle with its own connections, taken from the agent's pool and given back when the reply
// ends), so its body stays readable while other requests of the same agent run. DNS answers and TLS
// sessions are shared between the pool's transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "core/result.h"

namespace api {

namespace detail {
class CurlTransfer;
}

struct CloudHttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // The request fails when no byte arrives for this long (0: no such limit).
  std::chrono::seconds idle_timeout{300};
  // The whole exchange, redirects and the reply body included; none: no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
};

// The agent of a cloud storage and of an account query: 15 s to connect, 300 s without a received
// byte, no overall limit, no body cap, redirects followed.
CloudHttpSettings storage_agent_settings();
// A token request: 15 s to connect and the given overall limit (30 s direct, 40 s through the
// relay, 15 s for the relay's pre-check).
CloudHttpSettings token_agent_settings(std::chrono::milliseconds total);

// Pulls the next bytes of a streamed body into the span; gives how many (0 only at its end).
using BodySource = std::function<core::Result<std::size_t>(std::span<char>)>;

struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // bytes, sent with their length
  // Or a streamed body: exactly source_length bytes from the source, which is used only while
  // send runs. A source that fails or ends early fails the request (Body Source Failed).
  BodySource source;
  std::uint64_t source_length = 0;
};

class CloudReply {
 public:
  CloudReply(CloudReply&& o) noexcept;
  CloudReply& operator=(CloudReply&& o) noexcept;
  CloudReply(const CloudReply&) = delete;
  CloudReply& operator=(const CloudReply&) = delete;
  ~CloudReply();  // drops what is left of the body and gives the transfer back

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;

  // Reads up to n bytes of the body; 0 at its end. A connection that fails while the body is read
  // gives its transport failure.
  core::Result<std::size_t> read(char* buf, std::size_t n);
  // Reads the rest of the body; more than `limit` bytes is an InvalidData error.
  core::Result<std::string> read_all(std::size_t limit);

 private:
  friend class CloudAgent;
  struct Pool;
  CloudReply(std::shared_ptr<Pool> pool, std::unique_ptr<detail::CurlTransfer> transfer, int status,
             std::vector<std::pair<std::string, std::string>> headers);
  void release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::CurlTransfer> transfer_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class CloudAgent {
 public:
  explicit CloudAgent(CloudHttpSettings settings = storage_agent_settings());
  ~CloudAgent();
  CloudAgent(const CloudAgent&) = delete;
  CloudAgent& operator=(const CloudAgent&) = delete;

  // Sends the request and waits for the final status and headers. Any thread, any number at once.
  core::Result<CloudReply> send(const CloudRequest& request);

  const CloudHttpSettings& settings() const { return settings_; }

 private:
  CloudHttpSettings settings_;
  std::shared_ptr<CloudReply::Pool> pool_;
};

}  // namespace api
