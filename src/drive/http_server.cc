#include "drive/http_server.h"

#include <algorithm>
#include <cstring>

#include "core/helpers.h"
#include "core/unicode.h"

namespace drive {
namespace {

// Drains and streamed bodies go through pieces of this size.
constexpr std::size_t kCopyPiece = 8192;

std::string_view trimmed(std::string_view text) { return core::trim_white_space(text); }


// The plaintext of the secure stream as a byte source, and the sink of the answers; the watch hears
// of every wait on the peer either way.
class Connection final : public ByteReader {
 public:
  Connection(engine::SecureStream& stream, HttpWatch* watch) : stream_(stream), watch_(watch) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    // The peer stayed silent for the whole time-out once: that ends the connection, without a
    // second wait for the rest of a body or the next request.
    if (stalled_) return *stalled_;
    waiting(true);
    auto n = stream_.read(dest);
    waiting(false);
    if (!n && n.error().kind == core::ErrorKind::TimedOut) stalled_ = n.error();
    return n;
  }
  core::Status write(std::span<const std::uint8_t> bytes) {
    waiting(true);
    auto written = stream_.write(bytes);
    waiting(false);
    return written;
  }
  core::Status write_text(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  core::Status flush() {
    waiting(true);
    auto flushed = stream_.flush();
    waiting(false);
    return flushed;
  }
  void stage(HttpWatch::Stage stage) {
    if (watch_) watch_->stage(stage);
  }

 private:
  void waiting(bool on_peer) {
    if (watch_) watch_->waiting_on_peer(on_peer);
  }
  engine::SecureStream& stream_;
  HttpWatch* watch_;
  std::optional<core::Error> stalled_;
};

// The body of a request that expects 100 Continue: the interim answer goes out when the handler
// first reads the body, so a request that its head alone refuses (a failed condition, a read-only
// share, a missing folder) is answered before the peer sends a byte of it.
class BodyOnRequest final : public ByteReader {
 public:
  BodyOnRequest(Connection& peer, ByteReader& body) : peer_(peer), body_(body) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    if (!asked_) {
      asked_ = true;
      if (auto sent = peer_.write_text("HTTP/1.1 100 Continue\r\n\r\n"); !sent) return sent.error();
      if (auto flushed = peer_.flush(); !flushed) return flushed.error();
    }
    return body_.read(dest);
  }
  bool asked() const { return asked_; }

 private:
  Connection& peer_;
  ByteReader& body_;
  bool asked_ = false;
};

// Reads whatever the body still yields.
core::Status drain(ByteReader& body) {
  std::uint8_t piece[kCopyPiece];
  for (;;) {
    auto n = body.read(piece);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

std::uint64_t body_length(const DavBody& body) {
  if (const auto* bytes = std::get_if<std::string>(&body)) return bytes->size();
  if (const auto* stream = std::get_if<StreamBody>(&body)) return stream->length;
  return 0;
}

// Head and body of one answer. False when it did not all go out.
bool send_response(Connection& stream, const DavRequest& request, DavResponse response, bool keep) {
  response.headers.emplace_back("Server", "Quillvault");
  if (!keep) response.headers.emplace_back("Connection", "close");
  // A 304 has no body and says nothing of the length the whole file would have.
  if (response.status != 304 && !first_header(response.headers, "Content-Length"))
    response.headers.emplace_back("Content-Length", std::to_string(body_length(response.body)));
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!stream.write_text(head).ok()) return false;
  if (request.method != "HEAD") {
    if (const auto* bytes = std::get_if<std::string>(&response.body)) {
      if (!stream.write_text(*bytes).ok()) return false;
    } else if (auto* streamed = std::get_if<StreamBody>(&response.body)) {
      std::uint8_t piece[kCopyPiece];
      for (std::uint64_t left = streamed->length; left > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof piece));
        auto n = streamed->reader->read(std::span(piece, want));
        if (!n || *n == 0) {
          // "storage ended early": the peer has the head that promised more; it gets what there
          // was, then the end.
          (void)stream.flush();
          return false;
        }
        if (!stream.write(std::span(piece, *n)).ok()) return false;
        left -= *n;
      }
    }
  }
  return stream.flush().ok();
}

}  // namespace

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (core::ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 423: return "Locked";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    default: return "Status";
  }
}

DavResponse xml_response(std::uint16_t status, std::string xml) {
  return DavResponse{status, {{"Content-Type", "application/xml; charset=utf-8"}}, std::move(xml)};
}

core::Status BufferedReader::fill() {
  auto n = source_.read(std::span(buffer_));
  if (!n) return n.error();
  pos_ = 0;
  end_ = *n;
  return {};
}

core::Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> dest) {
  if (dest.empty()) return std::size_t{0};
  if (pos_ == end_) QM_TRY(fill());
  const std::size_t n = std::min(dest.size(), end_ - pos_);
  std::memcpy(dest.data(), buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::Result<bool> BufferedReader::wait_for_data() {
  if (pos_ == end_) QM_TRY(fill());
  return pos_ < end_;
}

core::Result<std::string> BufferedReader::read_until_line_feed(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (pos_ == end_) {
      QM_TRY(fill());
      if (end_ == 0) break;
    }
    const std::size_t room = std::min(end_ - pos_, limit - line.size());
    const auto* start = buffer_.data() + pos_;
    const void* feed = std::memchr(start, '\n', room);
    const std::size_t take = feed ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) - start) + 1 : room;
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (feed) break;
  }
  return line;
}

core::Result<std::optional<std::string>> read_http_line(BufferedReader& reader) {
  auto bytes = reader.read_until_line_feed(kMaxLine);
  if (!bytes) return bytes.error();
  if (bytes->empty()) return std::optional<std::string>();
  if (bytes->back() != '\n') return core::invalid_data("line too long");
  std::string_view line = *bytes;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The bytes as sent: a raw byte of a name in the request line names what its percent-encoded
  // form names.
  return std::optional<std::string>(line);
}

core::Result<HeaderList> read_headers(BufferedReader& reader) {
  HeaderList headers;
  for (;;) {
    auto line = read_http_line(reader);
    if (!line) return line.error();
    if (!*line) return core::unexpected_eof("headers cut off");
    if ((*line)->empty()) return headers;
    if (headers.size() == kMaxHeaders) return core::invalid_data("too many headers");
    const std::string_view text = **line;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(trimmed(text.substr(0, colon)), trimmed(text.substr(colon + 1)));
  }
}

bool keep_alive(const DavRequest& request) {
  auto value = first_header(request.headers, "Connection");
  return !value || !core::ascii_iequals(*value, "close");
}

bool is_chunked(const DavRequest& request) {
  auto value = first_header(request.headers, "Transfer-Encoding");
  return value && core::ascii_lower(*value).find("chunked") != std::string::npos;
}

std::optional<std::uint64_t> parse_content_length(const DavRequest& request) {
  auto value = first_header(request.headers, "Content-Length");
  if (!value) return std::nullopt;
  return core::parse_unsigned(trimmed(*value), 10);
}

core::Result<std::size_t> ChunkedBody::read(std::span<std::uint8_t> dest) {
  if (finished_ || dest.empty()) return std::size_t{0};
  if (left_ == 0) {
    auto line = read_http_line(connection_);
    if (!line) return line.error();
    if (!*line) return core::invalid_data("bad chunk");
    std::string_view size_text = **line;
    size_text = trimmed(size_text.substr(0, size_text.find(';')));
    auto size = core::parse_unsigned(size_text, 16);
    if (!size) return core::invalid_data("bad chunk");
    if (*size == 0) {
      for (;;) {
        auto trailer = read_http_line(connection_);
        if (!trailer) return trailer.error();
        if (!*trailer || (*trailer)->empty()) break;
      }
      finished_ = true;
      return std::size_t{0};
    }
    left_ = *size;
  }
  if (dest.size() > left_) dest = dest.first(static_cast<std::size_t>(left_));
  auto n = connection_.read(dest);
  if (!n) return n.error();
  if (*n == 0) return core::unexpected_eof("chunk cut off");
  left_ -= *n;
  if (left_ == 0) {
    // The line break after the chunk data, whatever it holds; the end of data is accepted here.
    auto line = read_http_line(connection_);
    if (!line) return line.error();
  }
  return n;
}

core::Result<std::size_t> LengthBody::read(std::span<std::uint8_t> dest) {
  if (left_ == 0 || dest.empty()) return std::size_t{0};
  if (dest.size() > left_) dest = dest.first(static_cast<std::size_t>(left_));
  auto n = connection_.read(dest);
  if (!n) return n.error();
  if (*n == 0) return core::unexpected_eof("body cut off");
  left_ -= *n;
  return n;
}

void serve_http_requests(engine::SecureStream stream, const DavHandler& handler, const HttpTimeouts& timeouts,
                         HttpWatch* watch) {
  Connection peer(stream, watch);
  BufferedReader connection(peer);
  for (;;) {
    peer.stage(HttpWatch::Stage::Waiting);
    if (timeouts.between_requests && !stream.set_read_timeout(timeouts.between_requests).ok()) return;
    auto data = connection.wait_for_data();
    if (!data || !*data) return;
    peer.stage(HttpWatch::Stage::Headers);
    if (timeouts.within_request && !stream.set_read_timeout(timeouts.within_request).ok()) return;
    // Empty lines before a request are allowed, a few of them: they belong to the request's head,
    // whose deadline runs from their first byte, so a peer sending one now and then cannot hold
    // the connection.
    auto line = read_http_line(connection);
    for (std::size_t blank = 0; line && *line && (*line)->empty(); ++blank) {
      if (blank == kMaxBlankLines) return;
      line = read_http_line(connection);
    }
    if (!line || !*line) return;
    std::vector<std::string_view> words;
    const std::string_view text = **line;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t start = text.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
      words.push_back(text.substr(start, end - start));
      at = end;
    }
    if (words.size() < 2) return;  // "bad request line"
    DavRequest request{core::ascii_upper(words[0]), std::string(words[1]), {}};
    auto headers = read_headers(connection);
    if (!headers) return;
    request.headers = std::move(*headers);
    peer.stage(HttpWatch::Stage::Working);
    const bool keep = keep_alive(request);
    const bool chunked = is_chunked(request);
    const auto length = parse_content_length(request);
    if (!chunked && !length && first_header(request.headers, "Content-Length")) {
      // A length that cannot be read leaves the body's end unknown: nothing after it can be trusted.
      (void)send_response(peer, request, DavResponse{400, {}, EmptyBody{}}, false);
      return;
    }
    std::unique_ptr<ByteReader> body;
    if (chunked) body = std::make_unique<ChunkedBody>(connection);
    else body = std::make_unique<LengthBody>(connection, length.value_or(0));
    const auto expect = first_header(request.headers, "Expect");
    std::optional<BodyOnRequest> asked;
    if (expect && core::ascii_iequals(*expect, "100-continue") && (chunked || length.value_or(0) > 0))
      asked.emplace(peer, *body);
    DavResponse response = handler(request, asked ? static_cast<ByteReader&>(*asked) : *body);
    if (asked && !asked->asked()) {
      // Refused before its body was asked for: the answer goes at once, and says that the
      // connection closes, since the peer may now send the body or not (RFC 9110, 10.1.1). What
      // it sends is read before the close, so that the close cannot reset the answer on its way.
      if (send_response(peer, request, std::move(response), false)) (void)drain(*body);
      return;
    }
    if (!drain(*body).ok()) return;
    if (!send_response(peer, request, std::move(response), keep) || !keep) return;
  }
}

}  // namespace drive
