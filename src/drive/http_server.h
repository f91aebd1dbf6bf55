// The HTTP/1.1 server of one drive-share connection: reads requests from the secure stream, hands
// each with its body to a handler (the WebDAV methods) and writes the answer back, one request after
// another, until the peer asks to close, goes away, stays silent past the stream's read time-out,
// or breaks a rule. Responses are never compressed or chunked: each carries a Content-Length.
// Bodies pass through 8 KiB copies behind one 256 KiB read buffer; none is held whole here. The
// server logs nothing: errors only end the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "drive/drive_storage.h"
#include "engine/secure_channel.h"

namespace drive {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The reason phrase of a status this server answers with ("Status" for others).
const char* reason_phrase(std::uint16_t status);

// The value of the first header with that name (ASCII letter case ignored), or none.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);

struct DavRequest {
  std::string method;  // ASCII letters upper-cased
  std::string target;  // as sent
  HeaderList headers;  // in the order received, names as written, names and values trimmed
};

// Bodies of a response.
struct EmptyBody {};
struct StreamBody {
  std::unique_ptr<ByteReader> reader;
  std::uint64_t length = 0;  // exactly this many bytes are sent
};
using DavBody = std::variant<EmptyBody, std::string, StreamBody>;

struct DavResponse {
  std::uint16_t status = 200;
  HeaderList headers;  // written in this order, before the ones the server adds
  DavBody body;
};

// An answer carrying an XML document: Content-Type "application/xml; charset=utf-8".
DavResponse xml_response(std::uint16_t status, std::string xml);

// The handler of one request. It may read the body wholly, partly or not at all; the server reads
// and discards the rest before it answers.
using DavHandler = std::function<DavResponse(const DavRequest& request, ByteReader& body)>;

// The read buffer in front of a connection's stream.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;
  // `source` must outlive the reader.
  explicit BufferedReader(ByteReader& source) : source_(source), buffer_(kCapacity) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;
  // Up to one line feed (included), at most `limit` bytes; empty at the end of data.
  core::Result<std::string> read_until_line_feed(std::size_t limit);
  // Waits until a byte can be read; false at the end of data.
  core::Result<bool> wait_for_data();

 private:
  core::Status fill();

  ByteReader& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// One line without its line feed and the carriage returns before it, its bytes as sent (they need
// not be UTF-8); none at the end of data. A line of more than 65,536 bytes with its line feed,
// or data that ends inside a line, is the InvalidData error "line too long".
inline constexpr std::size_t kMaxLine = 65536;
core::Result<std::optional<std::string>> read_http_line(BufferedReader& reader);

// Empty lines allowed before a request line; one more ends the connection.
inline constexpr std::size_t kMaxBlankLines = 4;

// The header lines up to the empty line: at most 128 ("too many headers"); a line without ':' is
// passed over; the end of data is "headers cut off".
inline constexpr std::size_t kMaxHeaders = 128;
core::Result<HeaderList> read_headers(BufferedReader& reader);

// False only when the first Connection header is exactly "close" (any letter case).
bool keep_alive(const DavRequest& request);
// The first Transfer-Encoding header names "chunked" anywhere (any letter case).
bool is_chunked(const DavRequest& request);
// The first Content-Length header: decimal digits, optionally after one '+', within 64 bits; none
// for anything else and without the header.
std::optional<std::uint64_t> parse_content_length(const DavRequest& request);

// A chunked request body, decoded.
class ChunkedBody final : public ByteReader {
 public:
  explicit ChunkedBody(BufferedReader& connection) : connection_(connection) {}
  // "bad chunk" (InvalidData) for a size line that is no hexadecimal number, "chunk cut off"
  // (UnexpectedEof) when the data ends inside a chunk.
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;

 private:
  BufferedReader& connection_;
  std::uint64_t left_ = 0;
  bool finished_ = false;
};

// A body of Content-Length bytes. A connection that ends before all of them arrived is the
// UnexpectedEof error "body cut off": a cut upload never passes for a whole one.
class LengthBody final : public ByteReader {
 public:
  LengthBody(BufferedReader& connection, std::uint64_t length) : connection_(connection), left_(length) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override;

 private:
  BufferedReader& connection_;
  std::uint64_t left_;
};

// How long the peer may stay silent: between two requests (an idle kept-alive connection), and
// within one. None: the socket's read time-out as the caller set it.
struct HttpTimeouts {
  std::optional<std::chrono::milliseconds> between_requests;
  std::optional<std::chrono::milliseconds> within_request;
};

// What the owner of a connection learns of it, so that it can cut one that holds its place without
// using it: when the server waits on the peer, and which part of a request the connection is in. A
// per-read time-out cannot bound a stage whose peer sends a byte now and then; the owner sets the
// deadline. When bytes move the owner learns from the socket itself: one record of the secure
// stream, up to 512 KiB, may take many seconds to or from a slow peer.
class HttpWatch {
 public:
  enum class Stage {
    Waiting,  // for the first byte of the next request
    Headers,  // from that byte to the end of the header block
    Working,  // the body, the handler and the answer
  };
  virtual ~HttpWatch() = default;
  virtual void stage(Stage stage) = 0;
  // The server is blocked on the peer (reading, or writing into a full socket), or no longer.
  virtual void waiting_on_peer(bool waiting) = 0;
};

// Serves requests with `handler` until the connection ends. The stream is owned from now on; its
// read time-out (set on the socket by the caller, or by `timeouts`) bounds the silence between the
// peer's bytes. `watch`, when given, hears of the connection's progress.
void serve_http_requests(engine::SecureStream stream, const DavHandler& handler, const HttpTimeouts& timeouts = {},
                         HttpWatch* watch = nullptr);

}  // namespace drive
