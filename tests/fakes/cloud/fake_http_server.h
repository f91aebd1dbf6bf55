// The HTTP/1.1 server under the cloud fakes (token endpoints, storage APIs, their content hosts):
// a handler per server, request bodies read as streams (uploads of any size), answers from memory
// without copies (downloads of any size), scripted faults, and a request log that servers may
// share (a storage API and its content host on another address write one log).
//
// Listens on a loopback address (127.0.0.1 unless another is named: 127.0.0.2 stands for "another
// host") on an ephemeral port. Keep-alive connections are served until the client closes them.
// Request bodies need a Content-Length (a chunked body is answered 411).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/devserver/loopback_listener.h"
#include "fakes/devserver/raw_http_server.h"

namespace fakes {

struct LoggedRequest {
  std::string host;    // "ADDRESS:PORT" of the listener that took the request
  std::string method;
  std::string path;    // as sent, without the query
  std::string query;   // as sent, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_length = 0;  // body bytes received
  std::string body;               // the first kLoggedBody bytes of the body
  int status = 0;                 // the answer's status; 0 when the connection was dropped

  static constexpr std::size_t kLoggedBody = 64 * 1024;
  std::optional<std::string> header(std::string_view name) const;
  // The percent-decoded value of the first query parameter of that name ('+' stays '+').
  std::optional<std::string> param(std::string_view name) const;
};

// Thread-safe; entries in the order the requests were answered.
class RequestLog {
 public:
  void add(LoggedRequest request);
  std::vector<LoggedRequest> entries() const;
  std::size_t size() const;
  void clear();
  // Requests of that method (empty: any) whose path starts with the prefix.
  std::size_t count(std::string_view method, std::string_view path_prefix) const;
  // Called with each new entry (the program form prints them); set before requests arrive.
  void set_observer(std::function<void(const LoggedRequest&)> observer);

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRequest> entries_;  // guarded by mu_
  std::function<void(const LoggedRequest&)> observer_;  // guarded by mu_
};

// One request as the handler sees it. The body is read on demand; what the handler leaves unread is
// drained (and counted) before the answer goes out.
class FakeRequest {
 public:
  std::string method;
  std::string target;
  std::string path;   // target before '?'
  std::string query;  // target after '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;

  std::optional<std::string> header(std::string_view name) const;
  // The percent-decoded value of the first query parameter of that name.
  std::optional<std::string> param(std::string_view name) const;
  // The whole body in memory.
  std::optional<std::string> body();
  // The body in pieces, as it arrives; false when the connection ends early.
  bool read_body(const std::function<void(std::string_view)>& sink);

 private:
  friend class FakeHttpServer;
  int fd_ = -1;
  std::string* buffer_ = nullptr;  // the connection's bytes received beyond the head
  std::uint64_t left_ = 0;         // body bytes not yet consumed
  std::uint64_t received_ = 0;
  std::string logged_;             // the first bytes, for the log
  bool broken_ = false;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // Sent instead of `body`: `length` bytes of *shared from `offset` (no copy is made).
  std::shared_ptr<const std::string> shared;
  std::size_t offset = 0;
  std::size_t length = 0;
  bool drop = false;   // close the connection without an answer
  bool close = false;  // close the connection after the answer

  static FakeResponse json(int status, std::string body);
};

// An answer given in place of the handler's to matching requests.
struct FakeFault {
  std::string method;       // empty: any
  std::string path_prefix;  // the request path starts with this
  std::string query_part;   // the query contains this (empty: any)
  FakeResponse response;
  int times = 1;  // how many matching requests it answers; negative: all
  int skip = 0;   // matching requests let through before it answers
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(FakeRequest&)>;
  struct Options {
    const char* address = "127.0.0.1";
    std::shared_ptr<RequestLog> log;  // nullptr: a log of its own
  };

  FakeHttpServer(Handler handler, Options options);
  explicit FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), Options{}) {}
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string origin() const;  // "http://ADDRESS:PORT"
  std::uint16_t port() const { return listener_->port(); }
  RequestLog& log() { return *log_; }
  std::shared_ptr<RequestLog> shared_log() const { return log_; }
  void script(FakeFault fault);
  void stop();

 private:
  void serve(core::UniqueFd& connection);
  std::optional<FakeResponse> scripted(const FakeRequest& request);

  Handler handler_;
  std::string address_;
  std::shared_ptr<RequestLog> log_;
  std::mutex mu_;
  std::vector<FakeFault> faults_;  // guarded by mu_
  std::unique_ptr<LoopbackListener> listener_;  // last: its threads use the members above
};

// The parameters of a query text, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view query);

// (first, last) of a "bytes=a-b" or "bytes=a-" range over `size` bytes; nothing for another form.
// A first byte at or past the end gives first > last.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(const std::string& header, std::uint64_t size);
// The token of an "Authorization: Bearer ..." header; empty without one.
std::string bearer_token(const FakeRequest& request);

}  // namespace fakes
