// An HTTP exchange of a drive-share connection in memory: the server runs on its own thread over
// one end of the fake stream pair, inside a secure stream; the test is the peer on the other end.
// It writes raw request bytes and reads the answers back as parsed responses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "drive/http_server.h"
#include "drive/webdav_handler.h"
#include "engine/secure_channel.h"
#include "fakes/fake_stream.h"

namespace drive_test {

struct HttpReply {
  int status = 0;
  drive::HeaderList headers;
  std::string body;
  std::string header(std::string_view name) const {
    return std::string(drive::first_header(headers, name).value_or("<none>"));
  }
};

// Reads the answers of an HTTP exchange from the peer's side of a secure stream.
class ReplyReader {
 public:
  // `stream` must outlive the reader.
  explicit ReplyReader(engine::SecureStream& stream) : source_(stream), reader_(source_) {}

  // The next answer (HEAD answers carry no body); none when the connection ended first.
  std::optional<HttpReply> reply(bool head = false) {
    auto reply = reply_head();
    if (reply && !head && reply->status != 100 && !read_body(*reply)) return std::nullopt;
    return reply;
  }
  // The status line and headers of the next answer.
  std::optional<HttpReply> reply_head() {
    auto line = drive::read_http_line(reader_);
    if (!line.ok() || !*line) return std::nullopt;
    HttpReply reply;
    const std::string& status_line = **line;
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.1 ")) {
      ADD_FAILURE() << "status line: " << status_line;
      return std::nullopt;
    }
    reply.status = std::stoi(status_line.substr(9, 3));
    auto headers = drive::read_headers(reader_);
    if (!headers.ok()) return std::nullopt;
    reply.headers = std::move(*headers);
    return reply;
  }
  // The body its Content-Length announces.
  bool read_body(HttpReply& reply) {
    const std::size_t length = std::stoul(std::string(drive::first_header(reply.headers, "Content-Length").value_or("0")));
    reply.body.resize(length);
    std::size_t got = 0;
    while (got < length) {
      auto n = reader_.read(std::span(reinterpret_cast<std::uint8_t*>(reply.body.data()) + got, length - got));
      if (!n.ok() || *n == 0) {
        reply.body.resize(got);
        return false;
      }
      got += *n;
    }
    return true;
  }
  // The next bytes of a body whose head reply_head() read.
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) { return reader_.read(dest); }
  // Every byte until the server ends the connection.
  std::string remaining() {
    std::string bytes;
    std::uint8_t piece[4096];
    for (;;) {
      auto n = reader_.read(piece);
      if (!n.ok() || *n == 0) return bytes;
      bytes.append(reinterpret_cast<const char*>(piece), *n);
    }
  }
  // True when the server ends the connection without sending anything more. A read that times out
  // (the peer's hang guard) or fails is no end: the server is still there, or broke the stream.
  bool ends() {
    std::uint8_t byte;
    auto n = reader_.read({&byte, 1});
    if (!n.ok()) ADD_FAILURE() << "the connection did not end: " << n.error().message;
    return n.ok() && *n == 0;
  }

 private:
  class Source final : public drive::ByteReader {
   public:
    explicit Source(engine::SecureStream& stream) : stream_(stream) {}
    core::Result<std::size_t> read(std::span<std::uint8_t> dest) override { return stream_.read(dest); }

   private:
    engine::SecureStream& stream_;
  };

  Source source_;
  drive::BufferedReader reader_;
};

class HttpPeer {
 public:
  // The longest the peer waits for the server's next byte.
  static constexpr std::chrono::milliseconds kHangGuard{120'000};

  // The server runs `serve` on its end of the stream until the exchange ends.
  explicit HttpPeer(std::function<void(engine::SecureStream)> serve) {
    auto [client, server] = fakes::fake_stream_pair();
    engine::PrefaceRandom viewer{};
    engine::PrefaceRandom host{};
    viewer[0] = 1;
    host[0] = 2;
    auto client_keys = engine::derive_session_keys("test-key", viewer, host);
    auto server_keys = engine::derive_session_keys("test-key", viewer, host);
    auto stream = std::make_shared<engine::SecureStream>(std::move(server), std::move(server_keys.host_to_viewer),
                                                         std::move(server_keys.viewer_to_host));
    server_ = std::thread([serve = std::move(serve), stream]() mutable { serve(std::move(*stream)); });
    start(std::move(client), std::move(client_keys.viewer_to_host), std::move(client_keys.host_to_viewer));
  }

  // A drive-share connection: `serve` gets the server end as it is; the peer sends "QMRV", runs the
  // viewer's handshake with `key` and names `purpose`, as the account's other computer does.
  HttpPeer(std::function<void(std::unique_ptr<engine::Stream>)> serve, const std::string& key,
           const std::string& purpose = "quillvault-v1") {
    auto [client, server] = fakes::fake_stream_pair();
    auto end = std::make_shared<std::unique_ptr<engine::Stream>>(std::move(server));
    server_ = std::thread([serve = std::move(serve), end]() mutable { serve(std::move(*end)); });
    (void)client->set_read_timeout(kHangGuard);
    const std::uint8_t magic[] = {'Q', 'M', 'R', 'V'};
    // A server that refuses at once may have closed its end before the opening is written.
    if (auto wrote = client->write_all(magic); !wrote.ok()) {
      handshake_error_ = wrote.error();
      start(std::move(client), engine::CipherState(), engine::CipherState());
      return;
    }
    auto keys = engine::viewer_handshake(*client, key);
    if (!keys.ok()) {
      handshake_error_ = keys.error();
      start(std::move(client), engine::CipherState(), engine::CipherState());
      return;
    }
    EXPECT_TRUE(engine::write_record(keys->viewer_to_host, *client,
                                     std::span(reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()))
                    .ok());
    start(std::move(client), std::move(keys->viewer_to_host), std::move(keys->host_to_viewer));
  }
  // The viewer handshake's failure, when it failed.
  const std::optional<core::Error>& handshake_error() const { return handshake_error_; }

  // serve_http_requests with a handler.
  static std::function<void(engine::SecureStream)> with(drive::DavHandler handler) {
    return [handler = std::move(handler)](engine::SecureStream stream) {
      drive::serve_http_requests(std::move(stream), handler);
    };
  }
  // serve_http on a storage.
  static std::function<void(engine::SecureStream)> webdav(drive::DriveStorage& storage, drive::WebdavContext context = {}) {
    return [&storage, context](engine::SecureStream stream) { drive::serve_http(std::move(stream), storage, "", context); };
  }

  ~HttpPeer() {
    client_end_->shutdown();
    server_.join();
  }

  // Sends the bytes in records of at most `piece` bytes each (every boundary with 1); false when
  // the connection is gone.
  bool send(std::string_view bytes, std::size_t piece = SIZE_MAX) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(piece, bytes.size());
      if (!client_->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), n)).ok()) return false;
      if (!client_->flush().ok()) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }
  // Ends the peer's sending side; the server reads the end of data after what was sent.
  void close_write() { client_end_->close_write(); }

  std::optional<HttpReply> reply(bool head = false) { return replies_->reply(head); }
  std::optional<HttpReply> reply_head() { return replies_->reply_head(); }
  bool read_body(HttpReply& reply) { return replies_->read_body(reply); }
  std::string remaining() { return replies_->remaining(); }
  // True when the server ends the connection without sending anything more within `within`.
  bool ends(std::chrono::milliseconds within = kHangGuard) {
    (void)client_end_->set_read_timeout(within);
    const bool ended = replies_->ends();
    (void)client_end_->set_read_timeout(kHangGuard);
    return ended;
  }

 private:
  void start(std::unique_ptr<fakes::FakeStream> client, engine::CipherState send, engine::CipherState receive) {
    client_end_ = client.get();
    // A server that hangs fails the test instead of hanging it.
    (void)client->set_read_timeout(kHangGuard);
    client_.emplace(std::move(client), std::move(send), std::move(receive));
    replies_.emplace(*client_);
  }

  std::optional<core::Error> handshake_error_;
  fakes::FakeStream* client_end_ = nullptr;
  std::optional<engine::SecureStream> client_;
  std::optional<ReplyReader> replies_;
  std::thread server_;
};

}  // namespace drive_test
