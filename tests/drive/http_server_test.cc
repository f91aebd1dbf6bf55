#include "drive/http_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "drive/http_peer.h"
#include "drive/share_tree.h"

namespace drive_test {
namespace {

// Answers every request with what it saw: "METHOD TARGET body" in X-Seen (the body as read, or the
// error that reading it gave), reading at most `X-Read` bytes of the body when the request says so.
drive::DavResponse echo(const drive::DavRequest& request, drive::ByteReader& body) {
  std::string seen = request.method + " " + request.target;
  std::size_t limit = SIZE_MAX;
  if (auto read = drive::first_header(request.headers, "X-Read")) limit = std::stoul(std::string(*read));
  std::string bytes;
  std::uint8_t piece[5];
  while (bytes.size() < limit) {
    auto n = body.read(std::span(piece, std::min(sizeof piece, limit - bytes.size())));
    if (!n.ok()) {
      bytes += "<" + n.error().message + ">";
      break;
    }
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(piece), *n);
  }
  if (!bytes.empty()) seen += " " + bytes;
  drive::DavResponse response{200, {{"X-Seen", seen}}, std::string("ok")};
  if (auto own = drive::first_header(request.headers, "X-Own-Length")) {
    response.headers.emplace_back("content-LENGTH", std::string(*own));
  }
  return response;
}

// One line per answer: "STATUS X-Seen", plus " [close]" when the answer closes the connection;
// "100" for an interim answer. An answer to HEAD has no body.
std::vector<std::string> transcript(HttpPeer& peer) {
  std::vector<std::string> lines;
  for (;;) {
    auto reply = peer.reply_head();
    if (!reply) return lines;
    const std::string seen = reply->header("X-Seen");
    if (reply->status != 100 && !seen.starts_with("HEAD ")) {
      if (!peer.read_body(*reply)) return lines;
      EXPECT_EQ(reply->body, "ok");
    }
    std::string line = std::to_string(reply->status);
    if (reply->status != 100) line += " " + seen;
    if (reply->header("Connection") == "close") line += " [close]";
    lines.push_back(line);
  }
}

const std::string kStillOpen = "GET /still-open HTTP/1.1\r\n\r\n";

struct FramingCase {
  std::string name;
  std::string request;             // sent as it is, then the still-open probe, then the end
  std::vector<std::string> answers;  // the transcript
  bool probe = true;               // send the still-open probe after the request
};

TEST(HttpServerTest, Framing) {
  const std::string long_value(65535 - 3, 'v');  // "X: " + value = 65,535 characters before the LF
  std::string headers_128;
  for (int i = 0; i < 128; ++i) headers_128 += "H" + std::to_string(i) + ": x\r\n";
  const std::vector<FramingCase> cases = {
      {"lower-case method, no version", "get /a\r\n\r\n", {"200 GET /a", "200 GET /still-open"}},
      {"leading empty lines", "\r\n\r\nGET /a HTTP/1.1\r\n\r\n", {"200 GET /a", "200 GET /still-open"}},
      {"one-word request line", "GET\r\n\r\n", {}},
      {"line of 65,535 + LF", "GET /a HTTP/1.1\nX: " + long_value + "\n\n", {"200 GET /a", "200 GET /still-open"}},
      {"line of 65,536 + LF", "GET /a HTTP/1.1\nX: " + long_value + "v\n\n", {}},
      {"128 headers", "GET /a HTTP/1.1\r\n" + headers_128 + "\r\n", {"200 GET /a", "200 GET /still-open"}},
      {"129 headers", "GET /a HTTP/1.1\r\n" + headers_128 + "H: x\r\n\r\n", {}},
      {"headers cut off", "GET /a HTTP/1.1\r\nA: b\r\n", {}, false},
      {"Connection: CLOSE", "GET /a HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", {"200 GET /a [close]"}},
      {"keep-alive, close", "GET /a HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       {"200 GET /a", "200 GET /still-open"}},
      {"gzip, chunked", "PUT /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {"200 PUT /a hello", "200 GET /still-open"}},
      {"chunk size with plus and extension",
       "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+1a;x=y\r\n" + std::string(26, 'z') +
           "\r\n0\r\nTrailer: t\r\n\r\n",
       {"200 PUT /a " + std::string(26, 'z'), "200 GET /still-open"}},
      // The handler sees the error; the drain fails on the same bytes and the answer is never sent.
      {"chunk size 1g", "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\nhello\r\n0\r\n\r\n", {}},
      {"chunk cut off", "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", {}, false},
      {"Content-Length +12", "PUT /a HTTP/1.1\r\nContent-Length: +12\r\n\r\nhello world!",
       {"200 PUT /a hello world!", "200 GET /still-open"}},
      {"Content-Length '12 '", "PUT /a HTTP/1.1\r\nContent-Length: 12 \r\n\r\nhello world!",
       {"200 PUT /a hello world!", "200 GET /still-open"}},
      // The handler reads "body cut off"; the drain meets it again and the answer is never sent.
      {"body cut off", "PUT /a HTTP/1.1\r\nContent-Length: 12\r\n\r\nhello", {}, false},
      {"own Content-Length kept", "GET /a HTTP/1.1\r\nX-Own-Length: 2\r\n\r\n", {"200 GET /a", "200 GET /still-open"}},
      {"HEAD without a body", "HEAD /a HTTP/1.1\r\n\r\n", {"200 HEAD /a", "200 GET /still-open"}},
      {"pipelined after a partly read body",
       "PUT /a HTTP/1.1\r\nContent-Length: 10\r\nX-Read: 3\r\n\r\n0123456789PUT /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy",
       {"200 PUT /a 012", "200 PUT /b xy", "200 GET /still-open"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}}) {
      SCOPED_TRACE(c.name + (piece == 1 ? " (byte by byte)" : ""));
      HttpPeer peer(HttpPeer::with(echo));
      peer.send(c.request + (c.probe ? kStillOpen : ""), piece == 1 && c.request.size() > 10000 ? 997 : piece);
      peer.close_write();
      EXPECT_EQ(transcript(peer), c.answers);
    }
  }
}

TEST(HttpServerTest, AnswerHeaders) {
  HttpPeer peer(HttpPeer::with(echo));
  peer.send("GET /a HTTP/1.1\r\nX-Own-Length: 2\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  auto own = peer.reply();
  ASSERT_TRUE(own);
  // The handler's own length, whatever its letter case, and no second one; the server's name last
  // but before the length it adds.
  EXPECT_EQ(own->headers, (drive::HeaderList{{"X-Seen", "GET /a"}, {"content-LENGTH", "2"}, {"Server", "Quillvault"}}));
  auto plain = peer.reply();
  ASSERT_TRUE(plain);
  // An HTTP/1.0 request without a Connection header keeps the connection too.
  EXPECT_EQ(plain->headers,
            (drive::HeaderList{{"X-Seen", "GET /b"}, {"Server", "Quillvault"}, {"Content-Length", "2"}}));
  EXPECT_EQ(plain->body, "ok");
}

TEST(HttpServerTest, ContinueComesBeforeTheBody) {
  HttpPeer peer(HttpPeer::with(echo));
  peer.send("PUT /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
  auto interim = peer.reply();  // nothing of the body has been sent yet
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_TRUE(interim->headers.empty());
  peer.send("hello");
  auto final_answer = peer.reply();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->header("X-Seen"), "PUT /a hello");
}

// The conditions of a PUT are weighed from its head: a refused one gets its answer before the peer
// sends a byte of the body, closing the connection; an accepted one gets 100 Continue and then its
// answer.
TEST(HttpServerTest, RefusedRequestIsAnsweredBeforeItsBody) {
#ifdef _WIN32
  GTEST_SKIP() << "the shares' tree holds symbolic links, which Wine cannot make";
#endif
  ShareTree tree;
  drive::ShareStorage storage = tree.storage();
  const std::string expect = "Content-Length: 5\r\nExpect: 100-continue\r\n";
  for (const std::string& refusal : {std::string("PUT /Docs/a.txt HTTP/1.1\r\nIf-Match: \"other\"\r\n"),
                                     std::string("PUT /Archive/r.txt HTTP/1.1\r\n"),
                                     std::string("PUT /Docs/no/such.txt HTTP/1.1\r\n")}) {
    SCOPED_TRACE(refusal);
    HttpPeer peer(HttpPeer::webdav(storage));
    peer.send(refusal + expect + "\r\n");
    auto answer = peer.reply();
    ASSERT_TRUE(answer);
    EXPECT_GE(answer->status, 400);
    EXPECT_EQ(answer->header("Connection"), "close");
    peer.send("hello");  // sent after all: read and dropped before the connection ends
    EXPECT_TRUE(peer.ends());
  }
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / "a.txt"), "hello");
  HttpPeer peer(HttpPeer::webdav(storage));
  peer.send("HEAD /Docs/a.txt HTTP/1.1\r\n\r\n");
  const auto head = peer.reply(true);
  ASSERT_TRUE(head);
  peer.send("PUT /Docs/a.txt HTTP/1.1\r\nIf-Match: " + head->header("ETag") + "\r\n" + expect + "\r\n");
  auto interim = peer.reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  peer.send("fresh");
  auto final_answer = peer.reply();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 204);
  EXPECT_EQ(ShareTree::read(tree.root() / "docs" / "a.txt"), "fresh");
}

// A peer that stops sending in the middle of a body ends the connection after one read time-out:
// the server neither waits again to drain the rest nor answers.
TEST(HttpServerTest, StalledBodyEndsTheConnectionAfterOneTimeOut) {
  struct Watch final : drive::HttpWatch {
    std::atomic<bool> handled{false};
    std::atomic<int> waits_after{0};
    void stage(Stage) override {}
    void waiting_on_peer(bool waiting) override {
      if (waiting && handled) ++waits_after;
    }
  } watch;
  const drive::DavHandler handler = [&](const drive::DavRequest& request, drive::ByteReader& body) {
    drive::DavResponse response = echo(request, body);
    watch.handled = true;
    return response;
  };
  HttpPeer peer([&](engine::SecureStream stream) {
    drive::serve_http_requests(std::move(stream), handler,
                               drive::HttpTimeouts{std::nullopt, std::chrono::milliseconds(100)}, &watch);
  });
  peer.send("PUT /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nthe first ten");
  EXPECT_TRUE(peer.ends());
  EXPECT_TRUE(watch.handled);
  EXPECT_EQ(watch.waits_after, 0);
}

TEST(HttpServerTest, UnreadableContentLengthIsRefused) {
  for (const char* length : {"-1", "1 2", "+", "18446744073709551616", "0x10"}) {
    SCOPED_TRACE(length);
    std::atomic<int> calls{0};
    HttpPeer peer(HttpPeer::with([&calls](const drive::DavRequest& r, drive::ByteReader& b) {
      ++calls;
      return echo(r, b);
    }));
    peer.send(std::string("PUT /a HTTP/1.1\r\nContent-Length: ") + length +
              "\r\nExpect: 100-continue\r\n\r\nbodyGET /b HTTP/1.1\r\n\r\n");
    auto refused = peer.reply();  // no "100 Continue" first
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->header("Connection"), "close");
    EXPECT_EQ(refused->header("Content-Length"), "0");
    EXPECT_TRUE(peer.ends());
    EXPECT_EQ(calls, 0);
  }
  // A chunked body's length comes from its chunks: the header is not read.
  HttpPeer chunked(HttpPeer::with(echo));
  chunked.send("PUT /a HTTP/1.1\r\nContent-Length: -1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  auto answer = chunked.reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("X-Seen"), "PUT /a hi");
}

TEST(HttpServerTest, ShortStreamBodyEndsTheConnection) {
  HttpPeer peer(HttpPeer::with([](const drive::DavRequest&, drive::ByteReader&) {
    return drive::DavResponse{200, {}, drive::StreamBody{std::make_unique<drive::StringReader>("abc"), 10}};
  }));
  peer.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  auto head = peer.reply_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "10");
  // What the storage gave, then the end: no second answer.
  EXPECT_EQ(peer.remaining(), "abc");
}

TEST(HttpServerTest, HeadAnswerHasTheLengthOfItsGet) {
  HttpPeer peer(HttpPeer::with(echo));
  peer.send("HEAD /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  auto head = peer.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "2");
  auto next = peer.reply();  // parsed right after the head: no body bytes came between
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header("X-Seen"), "GET /b");
  EXPECT_EQ(next->body, "ok");
}

TEST(HttpServerTest, ReadHttpLineRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // "<eof>" and "<error: text>" as written
  };
  const std::vector<Case> cases = {
      {"a\r\r\nb\n", {"a", "b", "<eof>"}},
      {"\xff\xfe\n", {"\xff\xfe", "<eof>"}},  // bytes kept as sent
      {"tail", {"<error: line too long>"}},
      {"", {"<eof>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    drive::StringReader source(c.bytes);
    drive::BufferedReader reader(source);
    std::vector<std::string> lines;
    for (;;) {
      auto line = drive::read_http_line(reader);
      if (!line.ok()) {
        lines.push_back("<error: " + line.error().message + ">");
        break;
      }
      if (!*line) {
        lines.push_back("<eof>");
        break;
      }
      lines.push_back(**line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace drive_test
