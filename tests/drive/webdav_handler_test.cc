#include "drive/webdav_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "drive/faulty_storage.h"
#include "drive/share_tree.h"
#include "drive/webdav_text.h"
#include "platform/share_places.h"
#include "platform/temp_journal.h"
#include "support/eventually.h"

namespace drive_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  drive::HeaderList headers;
  std::string body;
  std::string header(std::string_view name) const {
    return std::string(drive::first_header(headers, name).value_or("<none>"));
  }
};

// A body that gives some bytes and then fails, as a connection that breaks off does.
class BrokenBody final : public drive::ByteReader {
 public:
  explicit BrokenBody(std::string first) : first_(std::move(first)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    if (first_.empty()) return core::unexpected_eof("body cut off");
    const std::size_t n = std::min(dest.size(), first_.size());
    std::memcpy(dest.data(), first_.data(), n);
    first_.erase(0, n);
    return n;
  }

 private:
  std::string first_;
};

// A body that runs `meanwhile` once its first half has been read, as another client's write that
// overtakes a slow upload does.
class OvertakenBody final : public drive::ByteReader {
 public:
  OvertakenBody(std::string bytes, std::function<void()> meanwhile)
      : bytes_(std::move(bytes)), meanwhile_(std::move(meanwhile)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> dest) override {
    if (at_ > 0 && meanwhile_) std::exchange(meanwhile_, nullptr)();
    const std::size_t n = std::min({dest.size(), bytes_.size() - at_, at_ == 0 ? bytes_.size() / 2 : bytes_.size()});
    std::memcpy(dest.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::function<void()> meanwhile_;
  std::size_t at_ = 0;
};

class WebdavTest : public ::testing::Test {
 protected:
  WebdavTest() : shares_(tree_.storage()), storage_(shares_) {
    ShareTree::write(docs() / "ten.txt", "0123456789");
    ShareTree::write(docs() / "empty", "");
    context_.log = [this](std::string_view line) { log_.emplace_back(line); };
    context_.clock = &clock_;
  }

  fs::path docs() const { return tree_.root() / "docs"; }

  Answer call(const std::string& method, const std::string& target, drive::HeaderList headers = {},
              std::string body = "") {
    drive::StringReader reader(body);
    return call_with(method, target, std::move(headers), reader);
  }
  Answer call_with(const std::string& method, const std::string& target, drive::HeaderList headers,
                   drive::ByteReader& body) {
    drive::DavRequest request{method, target, std::move(headers)};
    drive::DavResponse response = drive::handle_webdav(request, body, storage_, "", context_);
    Answer answer{response.status, std::move(response.headers), {}};
    if (auto* bytes = std::get_if<std::string>(&response.body)) answer.body = *bytes;
    if (auto* stream = std::get_if<drive::StreamBody>(&response.body)) {
      auto all = drive::read_all(*stream->reader, 1 << 20);
      EXPECT_TRUE(all.ok());
      answer.body = all.value_or("");
      EXPECT_EQ(answer.body.size(), stream->length) << "the declared length";
    }
    return answer;
  }

  ShareTree tree_;
  drive::ShareStorage shares_;
  FaultyStorage storage_;
  core::FakeClock clock_;
  drive::WebdavContext context_;
  std::vector<std::string> log_;
};

TEST_F(WebdavTest, Options) {
  for (const char* target : {"/", "/Nowhere/at/all", "*"}) {
    SCOPED_TRACE(target);
    Answer a = call("OPTIONS", target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers, (drive::HeaderList{{"DAV", "1, 2"},
                                            {"MS-Author-Via", "DAV"},
                                            {"Allow",
                                             "OPTIONS, PROPFIND, PROPPATCH, GET, HEAD, PUT, DELETE, MKCOL, MOVE, "
                                             "COPY, LOCK, UNLOCK"}}));
  }
  EXPECT_TRUE(storage_.calls.empty());
  Answer unknown = call("PATCH", "/Docs/a.txt");
  EXPECT_EQ(unknown.status, 405);
  EXPECT_TRUE(unknown.headers.empty());
}

TEST_F(WebdavTest, GetAndHead) {
  struct Case {
    std::string method, target, range;
    int status;
    std::string content_range, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/Docs/ten.txt", "", 200, "<none>", "0123456789"},
      {"GET", "/Docs/ten.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"GET", "/Docs/ten.txt", " bytes=-3 ", 206, "bytes 7-9/10", "789"},
      {"GET", "/Docs/ten.txt", "bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"GET", "/Docs/ten.txt", "bytes=+2-+4", 206, "bytes 2-4/10", "234"},
      {"GET", "/Docs/ten.txt", "bytes=10-", 416, "bytes */10", ""},
      {"GET", "/Docs/ten.txt", "bytes=5-2", 416, "bytes */10", ""},
      {"GET", "/Docs/ten.txt", "bytes=0-1,4-5", 200, "<none>", "0123456789"},
      {"GET", "/Docs/ten.txt", "items=0-1", 200, "<none>", "0123456789"},
      {"GET", "/Docs/empty", "bytes=0-1", 200, "<none>", ""},
      {"GET", "/Docs/a%2Etxt?x=1", "", 200, "<none>", "hello"},
      {"GET", "/", "", 200, "<none>", "Docs/\nArchive/\nMedia/\nMEDIA/\nSub/"},
      {"GET", "/Docs/sub", "", 200, "<none>", "f.txt"},
      {"HEAD", "/Docs/ten.txt", "bytes=2-4", 206, "bytes 2-4/10", ""},
      {"HEAD", "/Docs/ten.txt", "", 200, "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.range);
    drive::HeaderList headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    Answer a = call(c.method, c.target, headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    EXPECT_EQ(a.body, c.body);
  }
  Answer head = call("HEAD", "/Docs/ten.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(head.header("Content-Length"), "3");
  EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
  Answer folder = call("GET", "/Docs/sub");
  EXPECT_EQ(folder.header("Content-Type"), "text/plain; charset=utf-8");
  // No time (a file from before 1970): one second after the start of 1970.
  EXPECT_EQ(call("GET", "/Docs/old.txt").header("Last-Modified"), "Thu, 01 Jan 1970 00:00:01 GMT");
  storage_.calls.clear();
  (void)call("HEAD", "/Docs/ten.txt");
  EXPECT_THAT(storage_.calls, ElementsAre("stat /Docs/ten.txt"));  // no read for HEAD
  EXPECT_TRUE(log_.empty());
}

#ifndef _WIN32
// Names Linux holds are served whole, however the client writes them in the request.
TEST_F(WebdavTest, NamesWithColonAndBackslashWorkOnLinux) {
  ShareTree::write(docs() / "listed:here.txt", "listed");
  EXPECT_THAT(call("PROPFIND", "/Docs", {{"Depth", "1"}}).body, HasSubstr("listed%3Ahere.txt"));
  EXPECT_EQ(call("GET", "/Docs/listed%3Ahere.txt").body, "listed");
  for (const std::string target : {"/Docs/a%3Ab.txt", "/Docs/a:c.txt", "/Docs/back%5Cslash.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call("PUT", target, {{"Content-Length", "5"}}, "bytes").status, 201);
    Answer got = call("GET", target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "bytes");
    EXPECT_EQ(call("DELETE", target).status, 204);
  }
  EXPECT_EQ(ShareTree::read(docs() / "listed:here.txt"), "listed");
  EXPECT_TRUE(log_.empty());
}
#endif

// The statuses clients understand: a full disk, a file onto a folder, a name too long, links in
// a circle, a whole tree asked for at once, a body that is not XML.
TEST_F(WebdavTest, StatusesClientsUnderstand) {
  storage_.fail("write", core::errno_error(ENOSPC));
  EXPECT_EQ(call("PUT", "/Docs/big.bin", {{"Content-Length", "3"}}, "abc").status, 507);
  storage_.heal();
  EXPECT_EQ(call("PUT", "/Docs/sub", {{"Content-Length", "3"}}, "abc").status, 405);
  EXPECT_EQ(call("PUT", "/Docs/" + std::string(300, 'n'), {{"Content-Length", "3"}}, "abc").status, 414);
#ifndef _WIN32
  fs::create_symlink("loop2", docs() / "loop1");
  fs::create_symlink("loop1", docs() / "loop2");
  EXPECT_EQ(call("GET", "/Docs/loop1").status, 508);
#endif
  Answer infinite = call("PROPFIND", "/Docs", {{"Depth", "infinity"}});
  EXPECT_EQ(infinite.status, 403);
  EXPECT_THAT(infinite.body, HasSubstr("<D:propfind-finite-depth/>"));
  EXPECT_EQ(call("PROPFIND", "/Docs", {{"Depth", "2"}}).status, 400);
  const std::string allprop = R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)";
  EXPECT_EQ(call("PROPFIND", "/Docs", {{"Depth", "1"}, {"Content-Length", std::to_string(allprop.size())}}, allprop).status,
            207);
  // Namespaces are part of being well-formed: every prefix declared where it is used, none bound
  // to the empty name, xml and xmlns as reserved. Deep nesting is taken (a peer's body of 1 MiB
  // may nest its elements tens of thousands deep).
  const auto nested = [](std::size_t depth) {
    std::string elements;
    for (std::size_t i = 0; i < depth; ++i) elements += "<D:a>";
    for (std::size_t i = 0; i < depth; ++i) elements += "</D:a>";
    return elements;
  };
  for (const std::string& good : std::vector<std::string>{R"(<propfind xmlns="DAV:"><prop><getetag/></prop></propfind>)",
                                 R"(<D:propfind xmlns:D="DAV:"><D:prop xml:lang="en"><Z:x xmlns:Z="urn:z"/></D:prop></D:propfind>)",
                                 R"(<D:propfind xmlns:D="DAV:"><D:prop><x xmlns=""/></D:prop></D:propfind>)",
                                 // Z declared again inside and closed there: the outer declaration still binds it.
                                 R"(<D:propfind xmlns:D="DAV:"><D:prop xmlns:Z="urn:a"><Z:x xmlns:Z="urn:b"/><Z:y/></D:prop></D:propfind>)",
                                 R"(<D:propfind xmlns:D="DAV:">)" + nested(28'000) + "</D:propfind>"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(call("PROPFIND", "/Docs", {{"Depth", "0"}, {"Content-Length", std::to_string(good.size())}}, good).status,
              207);
  }
  for (const std::string bad : {"<D:propfind xmlns:D=\"DAV:\"><D:prop>", "not xml at all", "<a></b>",
                                R"(<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>)",
                                R"(<D:propfind><D:allprop/></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:"><E:prop xmlns:E="urn:e"/><E:allprop/></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:" x:a="1"><D:allprop/></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:" xmlns:xmlns="urn:x"><D:allprop/></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:" xmlns:xml="urn:x"><D:allprop/></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:"><D:a:b/></D:propfind>)",
                                // Z was declared on a sibling that has closed.
                                R"(<D:propfind xmlns:D="DAV:"><D:prop><Z:x xmlns:Z="urn:z"/><Z:y/></D:prop></D:propfind>)",
                                R"(<D:propfind xmlns:D="DAV:"><D:prop><Z:x xmlns:Z="urn:z"></Z:x><Z:y/></D:prop></D:propfind>)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("PROPFIND", "/Docs", {{"Depth", "1"}, {"Content-Length", std::to_string(bad.size())}}, bad).status,
              400);
  }
  EXPECT_EQ(call("PROPFIND", "/Docs", {{"Depth", "0"}}).status, 207);  // no body: every property
}

TEST_F(WebdavTest, FailuresAndTheirLines) {
  struct Case {
    std::string method, target;
    std::function<void()> arrange;
    int status;
    std::string line;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"GET", "/Docs/missing", {}, 404, ""},
      {"GET", "/Nope/a.txt", {}, 404, ""},
      {"GET", "/Docs/../outside/secret.txt", {}, 403, "[drive] GET 실패 (403): 허용되지 않는 경로입니다"},
      {"PUT", "/Archive/new.txt", {}, 403, "[drive] PUT 실패 (403): 읽기 전용으로 공유된 폴더입니다"},
      {"DELETE", "/Docs", {}, 403, "[drive] DELETE 실패 (403): 맨 위 폴더는 지울 수 없습니다"},
      {"PUT", "/", {}, 403, "[drive] PUT 실패 (403): 공유 목록에는 파일을 둘 수 없습니다"},
      {"GET", "/Docs/ten.txt", [this] { storage_.fail("read", core::timed_out("too slow")); }, 502,
       "[drive] GET 실패 (502): too slow"},
      {"DELETE", "/Docs/ten.txt", [this] { storage_.fail("delete", core::unsupported("no")); }, 502,
       "[drive] DELETE 실패 (502): no"},
      {"MKCOL", "/Docs/x", [this] { storage_.fail("mkdir", core::invalid_input("bad\nname")); }, 400,
       "[drive] MKCOL 실패 (400): bad?name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_.clear();
    if (c.arrange) c.arrange();
    Answer a = call(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(a.body, "");
    if (c.line.empty()) EXPECT_TRUE(log_.empty());
    else EXPECT_THAT(log_, ElementsAre(c.line));
  }
}

TEST_F(WebdavTest, Put) {
  Answer created = call("PUT", "/Docs/new.txt", {{"Content-Length", "5"}}, "fresh and more");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(ShareTree::read(docs() / "new.txt"), "fresh");
  Answer replaced = call("PUT", "/docs/NEW.txt", {{"Transfer-Encoding", "chunked"}}, "chunked bytes");
  EXPECT_EQ(replaced.status, 201);  // another name on a file system that minds letter case
  EXPECT_EQ(call("PUT", "/Docs/new.txt", {{"Content-Length", "3"}}, "two").status, 204);
  EXPECT_EQ(ShareTree::read(docs() / "new.txt"), "two");
  EXPECT_EQ(call("PUT", "/Docs/none.txt", {}, "ignored").status, 201);  // no length: an empty file
  EXPECT_EQ(ShareTree::read(docs() / "none.txt"), "");
  EXPECT_EQ(call("PUT", "/Docs/no/parent.txt", {}, "").status, 409);
}

// A PUT of a part of a file (Content-Range) is refused and changes nothing, whatever the range says.
TEST_F(WebdavTest, PartialPutIsRefusedAndTheFileStays) {
  for (const char* range : {"bytes 2-3/10", "bytes 0-9/10", "bytes */10", "nonsense"}) {
    SCOPED_TRACE(range);
    Answer a = call("PUT", "/Docs/ten.txt", {{"Content-Length", "2"}, {"Content-Range", range}}, "AB");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");
    EXPECT_EQ(call("PUT", "/Docs/fresh.txt", {{"Content-Length", "2"}, {"Content-Range", range}}, "AB").status, 400);
    EXPECT_FALSE(fs::exists(docs() / "fresh.txt"));
  }
}

// Every file answer carries a strong entity tag that changes with the file, and the conditions of
// RFC 9110 are answered in its order: 304 for a GET or HEAD whose copy is current, 412 where a
// condition fails, and a stale If-Range gives the whole new file rather than a piece of it.
TEST_F(WebdavTest, ConditionalRequests) {
  const Answer first = call("HEAD", "/Docs/ten.txt");
  const std::string tag = first.header("ETag");
  const std::string date = first.header("Last-Modified");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_EQ(call("GET", "/Docs/ten.txt").header("ETag"), tag);
  EXPECT_THAT(call("PROPFIND", "/Docs/ten.txt", {{"Depth", "0"}}).body, HasSubstr("<D:getetag>" + tag + "</D:getetag>"));
  const std::string earlier = *drive::http_date(*drive::parse_http_date(date) - 60);
  const std::string later = *drive::http_date(*drive::parse_http_date(date) + 60);
  struct Case {
    std::string name, method;
    drive::HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"If-None-Match the current tag", "GET", {{"If-None-Match", tag}}, 304},
      {"If-None-Match the weak form of it", "HEAD", {{"If-None-Match", "W/" + tag}}, 304},
      {"If-None-Match another tag", "GET", {{"If-None-Match", "\"other\""}}, 200},
      {"If-None-Match * onto an existing file", "PUT", {{"If-None-Match", "*"}, {"Content-Length", "1"}}, 412},
      {"If-Modified-Since its time", "GET", {{"If-Modified-Since", date}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"If-Modified-Since not a date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-None-Match decides over If-Modified-Since", "GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}, 200},
      {"If-Match another tag", "DELETE", {{"If-Match", "\"other\""}}, 412},
      {"If-Match the weak form", "PUT", {{"If-Match", "W/" + tag}, {"Content-Length", "1"}}, 412},
      {"If-Match * on a missing file", "PUT", {{"If-Match", "*"}}, 412},
      {"If-Unmodified-Since earlier", "MOVE", {{"If-Unmodified-Since", earlier}, {"Destination", "/Docs/moved.txt"}}, 412},
      {"If-Unmodified-Since later", "COPY", {{"If-Unmodified-Since", later}, {"Destination", "/Docs/copy.txt"}}, 201},
      {"If-Match the tag, then If-None-Match it", "GET", {{"If-Match", tag}, {"If-None-Match", tag}}, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.name == "If-Match * on a missing file" ? "/Docs/missing.txt" : "/Docs/ten.txt";
    Answer a = call(c.method, target, c.headers, "X");
    EXPECT_EQ(a.status, c.status);
    if (a.status == 304) {
      EXPECT_EQ(a.header("ETag"), tag);
      EXPECT_EQ(a.body, "");
    }
    EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");
  }
  EXPECT_FALSE(fs::exists(docs() / "missing.txt"));

  // The right tag lets a PUT through; the file then has another tag, and a resumed download that
  // names the old one gets the whole new file.
  EXPECT_EQ(call("PUT", "/Docs/ten.txt", {{"If-Match", tag}, {"Content-Length", "10"}}, "abcdefghij").status, 204);
  const std::string new_tag = call("HEAD", "/Docs/ten.txt").header("ETag");
  EXPECT_NE(new_tag, tag);
  Answer stale = call("GET", "/Docs/ten.txt", {{"Range", "bytes=5-"}, {"If-Range", tag}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "abcdefghij");
  Answer current = call("GET", "/Docs/ten.txt", {{"Range", "bytes=5-"}, {"If-Range", new_tag}});
  EXPECT_EQ(current.status, 206);
  EXPECT_EQ(current.body, "fghij");
  EXPECT_EQ(call("GET", "/Docs/ten.txt", {{"Range", "bytes=5-"}, {"If-Range", "W/" + new_tag}}).status, 200);
  EXPECT_EQ(call("PUT", "/Docs/brand-new.txt", {{"If-None-Match", "*"}, {"Content-Length", "1"}}, "n").status, 201);
}

// A conditional PUT is decided again when its content replaces the file: another write that came
// while its body was on the way, through the program or beside it, just before the comparison or
// just after it, is never undone, and the PUT answers 412.
TEST_F(WebdavTest, OvertakenConditionalPutKeepsTheOtherWrite) {
  using Point = drive::ShareStorage::Step;
  const auto replace_locally = [this](const std::string& name, const std::string& bytes) {
    ShareTree::write(docs() / "editor.tmp", bytes);
    fs::rename(docs() / "editor.tmp", docs() / name);
  };
  drive::ShareStorage other_connection = tree_.storage();
  const auto put_through_another_connection = [&](const std::string& name, const std::string& bytes) {
    drive::StringReader body(bytes);
    drive::DavRequest request{"PUT", "/Docs/" + name, {{"Content-Length", std::to_string(bytes.size())}}};
    EXPECT_LT(drive::handle_webdav(request, body, other_connection, "", context_).status, 300);
  };
  struct Case {
    std::string name, file;
    drive::HeaderList conditions;
    std::optional<Point> point;  // where the other write comes in; none: while the body is read
    std::function<void(const std::string&)> other_write;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"another client's PUT while the body comes in", "ten.txt", {{"If-Match", "<tag>"}}, std::nullopt,
       [&](const std::string& f) { put_through_another_connection(f, "theirs"); }, "theirs"},
      {"a local program's replacement just before the comparison", "ten.txt", {{"If-Match", "<tag>"}},
       Point::BodyWritten, [&](const std::string& f) { replace_locally(f, "local"); }, "local"},
      {"a local program's replacement just after the comparison", "ten.txt", {{"If-Match", "<tag>"}},
       Point::Compared, [&](const std::string& f) { replace_locally(f, "local"); }, "local"},
      {"a local program's write in place just after the comparison", "ten.txt",
       {{"If-Unmodified-Since", "<date>"}}, Point::Compared,
       [&](const std::string& f) { std::ofstream(docs() / f, std::ios::app) << "+"; }, "0123456789+"},
      {"a file made while the body comes in", "missing.txt", {{"If-None-Match", "*"}}, std::nullopt,
       [&](const std::string& f) { put_through_another_connection(f, "theirs"); }, "theirs"},
      {"a file made just after the comparison", "missing.txt", {{"If-None-Match", "*"}}, Point::Compared,
       [&](const std::string& f) { replace_locally(f, "local"); }, "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareTree::write(docs() / "ten.txt", "0123456789");
    fs::remove(docs() / "missing.txt");
    const Answer head = call("HEAD", "/Docs/ten.txt");
    drive::HeaderList headers = c.conditions;
    for (auto& [name, value] : headers) {
      if (value == "<tag>") value = head.header("ETag");
      if (value == "<date>") value = head.header("Last-Modified");
    }
    headers.emplace_back("Content-Length", "8");
    shares_.set_step_hook([&](Point point) {
      if (point == c.point) c.other_write(c.file);
    });
    OvertakenBody body("the mine", c.point ? std::function<void()>() : [&] { c.other_write(c.file); });
    EXPECT_EQ(call_with("PUT", "/Docs/" + c.file, headers, body).status, 412);
    EXPECT_EQ(ShareTree::read(docs() / c.file), c.kept);
    shares_.set_step_hook(nullptr);
    // Without the other write the same request goes through.
    const Answer now = call("HEAD", "/Docs/" + c.file);
    for (auto& [name, value] : headers) {
      if (name == "If-Match") value = now.header("ETag");
      if (name == "If-Unmodified-Since") value = now.header("Last-Modified");
      if (name == "If-None-Match") fs::remove(docs() / c.file);
    }
    EXPECT_LT(call("PUT", "/Docs/" + c.file, headers, "the mine").status, 300);
    EXPECT_EQ(ShareTree::read(docs() / c.file), "the mine");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(docs())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::Not(::testing::Contains(::testing::HasSubstr(".tmp"))));
}

// If-Modified-Since is no condition of a PUT (RFC 9110, 13.1.3): a PUT that carries only it is
// carried out as one without conditions, whatever date it names and whatever write came while its
// body was on the way.
TEST_F(WebdavTest, IfModifiedSinceIsNoConditionOfAPut) {
  drive::ShareStorage other_connection = tree_.storage();
  for (const std::int64_t shift : {-60, 0, 60}) {
    SCOPED_TRACE(shift);
    ShareTree::write(docs() / "ten.txt", "0123456789");
    const auto date = drive::parse_http_date(call("HEAD", "/Docs/ten.txt").header("Last-Modified"));
    ASSERT_TRUE(date);
    OvertakenBody body("the mine", [&] {
      drive::StringReader theirs("theirs");
      drive::DavRequest request{"PUT", "/Docs/ten.txt", {{"Content-Length", "6"}}};
      EXPECT_EQ(drive::handle_webdav(request, theirs, other_connection, "", context_).status, 204);
    });
    const drive::HeaderList headers = {{"If-Modified-Since", *drive::http_date(*date + shift)}, {"Content-Length", "8"}};
    EXPECT_EQ(call_with("PUT", "/Docs/ten.txt", headers, body).status, 204);
    EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "the mine");
  }
}

// Conditions count only where the answer without them would be a success: a missing item is 404,
// whatever its If-Match says, and a PUT below a missing folder 409.
TEST_F(WebdavTest, MissingItemIsNotFoundWhateverItsConditions) {
  for (const char* method : {"GET", "HEAD", "DELETE", "MOVE", "COPY"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, "/Docs/missing.txt", {{"If-Match", "*"}, {"Destination", "/Docs/b.txt"}}).status, 404);
    EXPECT_EQ(call(method, "/Docs/missing.txt", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                                 {"Destination", "/Docs/b.txt"}})
                  .status,
              404);
  }
  EXPECT_FALSE(fs::exists(docs() / "b.txt"));
  EXPECT_EQ(call("PUT", "/Docs/missing.txt", {{"If-Match", "*"}}, "").status, 412);
  EXPECT_EQ(call("PUT", "/Docs/no/missing.txt", {{"If-Match", "*"}}, "").status, 409);
  EXPECT_TRUE(log_.empty());
}

// A date in If-Range names one version only once the second it names is over for good: a file
// changed within the last second may have had another version in that second.
TEST_F(WebdavTest, IfRangeDateCountsOnlyWhenItIsStrong) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  for (const auto& [age, status] : std::vector<std::pair<int, int>>{{0, 200}, {1, 200}, {2, 206}, {3600, 206}}) {
    SCOPED_TRACE(age);
    fs::last_write_time(docs() / "ten.txt",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(now - age))));
    const std::string date = call("HEAD", "/Docs/ten.txt").header("Last-Modified");
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      Answer a = call(method, "/Docs/ten.txt", {{"Range", "bytes=5-"}, {"If-Range", date}});
      EXPECT_EQ(a.status, status);
      if (std::string(method) == "GET") {
        EXPECT_EQ(a.body, status == 206 ? "56789" : "0123456789");
      }
    }
  }
}

TEST_F(WebdavTest, CutUploadKeepsTheOldFile) {
  BrokenBody body("the first part of the new content");
  Answer a = call_with("PUT", "/Docs/a.txt", {{"Content-Length", "100"}}, body);
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(log_, ElementsAre("[drive] PUT 실패 (502): body cut off"));
  EXPECT_EQ(ShareTree::read(docs() / "a.txt"), "hello");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(docs())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a.txt", "empty", "inside", "old.txt", "outside", "secret", "sub", "ten.txt"));
}

TEST_F(WebdavTest, DeleteAndMkcol) {
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"MKCOL", "/Docs/made", 201},  {"MKCOL", "/Docs/made", 405},   {"MKCOL", "/Docs/a.txt", 405},
      {"MKCOL", "/Docs/no/such", 409}, {"DELETE", "/Docs/sub", 204}, {"DELETE", "/Docs/sub", 404},
      {"DELETE", "/Docs/made", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(c.method, c.target).status, c.status);
  }
  EXPECT_FALSE(fs::exists(docs() / "sub"));
}

TEST_F(WebdavTest, MoveAndCopy) {
  ShareTree::write(docs() / "sub" / "g.txt", "gee");
  struct Case {
    std::string name, method, source;
    drive::HeaderList headers;
    int status;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"no destination", "MOVE", "/Docs/a.txt", {}, 400, [] {}},
      {"destination outside the mount", "COPY", "/Docs/a.txt", {{"Destination", "/../x"}}, 403, [] {}},
      {"no overwrite", "MOVE", "/Docs/a.txt", {{"Destination", "/Docs/ten.txt"}, {"Overwrite", " f "}}, 412,
       [this] {
         EXPECT_EQ(ShareTree::read(docs() / "a.txt"), "hello");
         EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");
       }},
      {"move to a new name by absolute URL", "MOVE", "/Docs/a.txt",
       {{"Destination", "http://peer.example:8080/Docs/b%20c.txt"}}, 201,
       [this] {
         EXPECT_FALSE(fs::exists(docs() / "a.txt"));
         EXPECT_EQ(ShareTree::read(docs() / "b c.txt"), "hello");
       }},
      {"move over a file", "MOVE", "/Docs/b c.txt", {{"Destination", "/Docs/ten.txt"}, {"Overwrite", "T"}}, 204,
       [this] { EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "hello"); }},
      {"move to another share", "MOVE", "/Docs/ten.txt", {{"Destination", "/Media/ten.txt"}}, 201,
       [this] {
         EXPECT_FALSE(fs::exists(docs() / "ten.txt"));
         EXPECT_EQ(ShareTree::read(tree_.root() / "media1" / "ten.txt"), "hello");
       }},
      {"copy a tree", "COPY", "/Docs/sub", {{"Destination", "/Media/tree"}}, 201,
       [this] {
         EXPECT_EQ(ShareTree::read(tree_.root() / "media1" / "tree" / "f.txt"), "in sub");
         EXPECT_EQ(ShareTree::read(tree_.root() / "media1" / "tree" / "g.txt"), "gee");
         EXPECT_TRUE(fs::exists(docs() / "sub" / "f.txt"));
       }},
      {"copy over a tree", "COPY", "/Docs/old.txt", {{"Destination", "/Media/tree"}}, 204,
       [this] { EXPECT_EQ(ShareTree::read(tree_.root() / "media1" / "tree"), "old"); }},
      {"copy into a missing folder", "COPY", "/Docs/old.txt", {{"Destination", "/Docs/no/old.txt"}}, 409, [] {}},
      // A destination that is the source itself, by another spelling or through an overlapping share.
      {"same item by share-name case", "MOVE", "/Docs/old.txt", {{"Destination", "/DOCS/old.txt"}}, 403, [] {}},
      {"same item through another share", "COPY", "/Docs/sub/f.txt", {{"Destination", "/Sub/f.txt"}}, 403, [] {}},
      {"same folder", "MOVE", "/Docs/sub", {{"Destination", "/Docs/sub/"}}, 403, [] {}},
      // One inside the other.
      {"copy into its own subtree", "COPY", "/Docs/sub", {{"Destination", "/Docs/sub/deeper"}}, 409, [] {}},
      {"move into its own subtree via another share", "MOVE", "/Docs/sub", {{"Destination", "/Sub/x"}}, 409, [] {}},
      {"overwrite the folder that holds the source", "COPY", "/Docs/sub/f.txt", {{"Destination", "/Docs/sub"}}, 409,
       [] {}},
      {"move over the folder that holds the source", "MOVE", "/Sub/g.txt", {{"Destination", "/Docs/sub"}}, 409,
       [this] {
         EXPECT_EQ(ShareTree::read(docs() / "sub" / "f.txt"), "in sub");
         EXPECT_EQ(ShareTree::read(docs() / "sub" / "g.txt"), "gee");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.source, c.headers).status, c.status);
    c.check();
  }
  // Refusals of a destination that is the source itself changed nothing.
  EXPECT_EQ(ShareTree::read(docs() / "old.txt"), "old");
  EXPECT_EQ(ShareTree::read(docs() / "sub" / "f.txt"), "in sub");
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("[drive] MOVE 실패 (403): ")));
}

// A file is copied whole at any depth, with its mode bits (set-user-id included) and its time.
TEST_F(WebdavTest, CopyOfOneFileKeepsItsModeAndTime) {
  fs::permissions(docs() / "old.txt", static_cast<fs::perms>(04755));
  for (const char* depth : {"0", "infinity"}) {
    SCOPED_TRACE(depth);
    const std::string name = std::string("copy-") + depth;
    EXPECT_EQ(call("COPY", "/Docs/old.txt", {{"Destination", "/Media/" + name}, {"Depth", depth}}).status, 201);
    const fs::path copy = tree_.root() / "media1" / name;
    EXPECT_EQ(ShareTree::read(copy), "old");
    EXPECT_EQ(static_cast<int>(fs::status(copy).permissions()), 04755);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(docs() / "old.txt"));
  }
}

TEST_F(WebdavTest, MoveBetweenSharesFallsBackAndStopsAtTheFirstError) {
  storage_.fail("copy", core::io_error("disk full"));
  EXPECT_EQ(call("MOVE", "/Docs/ten.txt", {{"Destination", "/Media/ten.txt"}}).status, 502);
  EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");  // the source stays
  EXPECT_THAT(log_, ElementsAre("[drive] MOVE 실패 (502): disk full"));
}

// Hidden names of unfinished work left in a folder.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".quillmere-")) names.push_back(entry.path().filename().string());
  return names;
}

// The new item is made beside the destination and takes its name only when whole: whatever fails,
// the destination stays as it was.
TEST_F(WebdavTest, FailedMoveOrCopyKeepsTheDestination) {
  const fs::path media = tree_.root() / "media1";
  ShareTree::write(docs() / "important.txt", "keep me");
  ShareTree::write(media / "important.txt", "keep me too");
  fs::create_directories(docs() / "folder");
  ShareTree::write(docs() / "folder" / "inner.txt", "inner");
  const core::Error exdev = core::errno_error(EXDEV);
  struct Case {
    std::string name, method, source, destination;
    std::function<void()> arrange;
    int status;
  };
  const std::vector<Case> cases = {
      {"copy of an unreadable file", "COPY", "/Docs/a.txt", "/Docs/important.txt",
       [&] { storage_.fail("read", core::permission_denied("denied")); }, 403},
      {"copy of a file over a folder", "COPY", "/Docs/a.txt", "/Docs/folder",
       [&] { storage_.fail("read", core::permission_denied("denied")); }, 403},
      {"copy of a tree that breaks off", "COPY", "/Docs/sub", "/Docs/folder",
       [&] { storage_.fail("write", core::io_error("disk full")); }, 502},
      {"move into another share", "MOVE", "/Docs/a.txt", "/Media/important.txt",
       [&] { storage_.fail("write", core::io_error("disk full")); }, 502},
      {"move across file systems", "MOVE", "/Docs/a.txt", "/Docs/important.txt",
       [&] {
         storage_.fail("rename", exdev, "/Docs/a.txt ");
         storage_.fail("write", core::io_error("disk full"));
       },
       502},
  };
  for (const bool item_by_item : {true, false}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (item_by_item ? " (item by item)" : " (copied whole)"));
    storage_.heal();
    c.arrange();
    // The storage's own copy fails as a whole where reads and writes item by item fail on their own.
    if (item_by_item) storage_.fail("copy", drive::copy_unsupported().error());
    else storage_.fail("copy", core::io_error("disk full"));
    EXPECT_EQ(call(c.method, c.source, {{"Destination", c.destination}}).status, item_by_item ? c.status : 502);
    EXPECT_EQ(ShareTree::read(docs() / "important.txt"), "keep me");
    EXPECT_EQ(ShareTree::read(media / "important.txt"), "keep me too");
    EXPECT_EQ(ShareTree::read(docs() / "folder" / "inner.txt"), "inner");
    EXPECT_EQ(ShareTree::read(docs() / "a.txt"), "hello");
    EXPECT_THAT(leftovers(docs()), ElementsAre());
    EXPECT_THAT(leftovers(media), ElementsAre());
  }
  }

  // Across file systems a move is a copy and a removal.
  storage_.heal();
  storage_.fail("rename", exdev, "/Docs/a.txt /Docs/important.txt");
  EXPECT_EQ(call("MOVE", "/Docs/a.txt", {{"Destination", "/Docs/important.txt"}}).status, 204);
  EXPECT_EQ(ShareTree::read(docs() / "important.txt"), "hello");
  EXPECT_FALSE(fs::exists(docs() / "a.txt"));
  // A folder is replaced whole, by a move as by a copy.
  storage_.heal();
  EXPECT_EQ(call("MOVE", "/Docs/important.txt", {{"Destination", "/Docs/folder"}}).status, 204);
  EXPECT_EQ(ShareTree::read(docs() / "folder"), "hello");
  EXPECT_THAT(leftovers(docs()), ElementsAre());
}

// The length and the bytes of an answer come from the one file opened, also when the name gets a
// new file between looking at it and opening it.
TEST_F(WebdavTest, GetSendsTheFileItOpened) {
  const std::string fresh = "a longer new content";
  storage_.after_stat = [&](std::string_view path) {
    if (path != "/Docs/a.txt") return;
    ShareTree::write(docs() / "next", fresh);
    fs::rename(docs() / "next", docs() / "a.txt");
  };
  Answer whole = call("GET", "/Docs/a.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, fresh);
  Answer part = call("GET", "/Docs/a.txt", {{"Range", "bytes=2-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-19/20");
  EXPECT_EQ(part.body, fresh.substr(2));
}

// Links are copied and moved as links with their target text, never followed: a link to a folder
// above cannot make a copy without end, and a link leading outside stays what it was.
TEST_F(WebdavTest, CopiesAndMovesKeepLinksAsLinks) {
  const std::map<std::string, std::string> links = {
      {"current", "."}, {"up", ".."}, {"alias", "f.txt"}, {"to-sub", "sub"}, {"outside", "/etc"}, {"dangling", "nowhere"}};
  const auto make = [&](const fs::path& dir) {
    fs::create_directories(dir / "sub");
    ShareTree::write(dir / "f.txt", "f");
    ShareTree::write(dir / "sub" / "g.txt", "g");
    for (const auto& [name, target] : links) fs::create_symlink(target, dir / name);
  };
  const auto check = [&](const fs::path& dir) {
    EXPECT_EQ(ShareTree::read(dir / "f.txt"), "f");
    EXPECT_EQ(ShareTree::read(dir / "sub" / "g.txt"), "g");
    for (const auto& [name, target] : links) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::is_symlink(dir / name));
      if (fs::is_symlink(dir / name)) {
        EXPECT_EQ(fs::read_symlink(dir / name).string(), target);
      }
    }
  };
  const fs::path media = tree_.root() / "media1";
  struct Case {
    std::string name, method, source, destination;
    fs::path made, landed;
    bool across_file_systems;
  };
  const std::vector<Case> cases = {
      {"copy", "COPY", "/Docs/loop", "/Docs/copied", docs() / "loop", docs() / "copied", false},
      {"move into another share", "MOVE", "/Docs/loop2", "/Media/loop2", docs() / "loop2", media / "loop2", false},
      {"move across file systems", "MOVE", "/Docs/loop3", "/Docs/sub-moved", docs() / "loop3", docs() / "sub-moved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_.heal();
    if (c.across_file_systems) storage_.fail("rename", core::errno_error(EXDEV), c.source + " " + c.destination);
    make(c.made);
    EXPECT_EQ(call(c.method, c.source, {{"Destination", c.destination}}).status, 201);
    check(c.landed);
    EXPECT_EQ(fs::exists(c.made), c.method == "COPY");
  }
  // A link at the top of a move is moved as the link.
  storage_.heal();
  fs::create_symlink("sub", docs() / "top-link");
  storage_.fail("rename", core::errno_error(EXDEV), "/Docs/top-link /Media");
  EXPECT_EQ(call("MOVE", "/Docs/top-link", {{"Destination", "/Media/top-link"}}).status, 201);
  EXPECT_EQ(fs::read_symlink(media / "top-link").string(), "sub");
  EXPECT_FALSE(fs::is_symlink(docs() / "top-link"));
}

// What would keep a move's source from going is found before anything changes; a removal that still
// fails after the copy is in place answers what happened, and nothing is lost.
TEST_F(WebdavTest, MoveThatCannotRemoveItsSourceChangesNothing) {
  const fs::path media = tree_.root() / "media1";
  fs::create_directories(media / "existing");
  ShareTree::write(media / "existing" / "keep.txt", "keep");
  {
    SCOPED_TRACE("a share's top folder onto a folder of another share");
    EXPECT_EQ(call("MOVE", "/Docs", {{"Destination", "/Media/existing"}}).status, 403);
    EXPECT_EQ(ShareTree::read(media / "existing" / "keep.txt"), "keep");
    EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");
  }
  {
    SCOPED_TRACE("across file systems, a source the storage says cannot go");
    fs::create_directories(docs() / "tree" / "locked");
    ShareTree::write(docs() / "tree" / "locked" / "in.txt", "in");
    storage_.fail("rename", core::errno_error(EXDEV), "/Docs/tree ");
    storage_.fail("removable", core::permission_denied("read-only folder"));
    EXPECT_EQ(call("MOVE", "/Docs/tree", {{"Destination", "/Media/existing"}}).status, 403);
    EXPECT_EQ(ShareTree::read(media / "existing" / "keep.txt"), "keep");
    EXPECT_EQ(ShareTree::read(docs() / "tree" / "locked" / "in.txt"), "in");
    EXPECT_THAT(leftovers(media), ElementsAre());
  }
  {
    SCOPED_TRACE("a source that cannot step aside after all");
    storage_.heal();
    storage_.fail("rename", core::errno_error(EXDEV), "/Docs/tree /Media");
    storage_.fail_also("rename", core::permission_denied("denied"), "/Docs/tree /Docs/");
    Answer answer = call("MOVE", "/Docs/tree", {{"Destination", "/Media/existing"}});
    EXPECT_EQ(answer.status, 207);
    EXPECT_THAT(answer.body, HasSubstr("<D:href>/Docs/tree/</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"));
    EXPECT_EQ(ShareTree::read(media / "existing" / "locked" / "in.txt"), "in");
    EXPECT_EQ(ShareTree::read(docs() / "tree" / "locked" / "in.txt"), "in");
    EXPECT_THAT(leftovers(docs()), ElementsAre());
  }
}

// A move into another file system killed while it removes its source (the removal cut off midway)
// leaves no half source: when the client repeats the move, as clients do, nothing is left to move
// over the whole copy, and no file is lost. What is left of the source is hidden and recorded as
// the program's own, for the next start to remove.
TEST_F(WebdavTest, MoveAcrossFileSystemsKilledWhileRemovingItsSourceLosesNothing) {
  const fs::path media = tree_.root() / "media1";
  constexpr int kFiles = 40;
  fs::create_directories(docs() / "photos" / "2024");
  for (int i = 0; i < kFiles; ++i) ShareTree::write(docs() / "photos" / "2024" / std::to_string(i), "photo " + std::to_string(i));
  storage_.fail("rename", core::errno_error(EXDEV), "/Docs/photos /Media");
  // The removal stops after half the files, as a kill there would stop it.
  storage_.before_remove = [&](std::string_view path) {
    const fs::path local = docs() / fs::path(std::string(path)).filename() / "2024";
    for (int i = 0; i < kFiles / 2; ++i) fs::remove(local / std::to_string(i));
  };
  storage_.fail("delete", core::io_error("killed"));
  (void)call("MOVE", "/Docs/photos", {{"Destination", "/Media/photos"}});
  storage_.heal();
  storage_.before_remove = nullptr;
  // The client, without an answer, asks again.
  EXPECT_EQ(call("MOVE", "/Docs/photos", {{"Destination", "/Media/photos"}}).status, 404);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ShareTree::read(media / "photos" / "2024" / std::to_string(i)), "photo " + std::to_string(i)) << i;
  EXPECT_FALSE(fs::exists(docs() / "photos"));
  const auto left = leftovers(docs());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(platform::is_recorded_temp(left[0], platform::item_identity(docs() / left[0]).value()));
}

// A move whose every step is followed by a look at the folders: the content is always under a
// name a listing shows, the source's or the destination's, never only under a hidden one.
TEST_F(WebdavTest, NoStepOfAMoveHidesTheContent) {
  const fs::path media = tree_.root() / "media1";
  struct Case {
    std::string name, source, destination;
    fs::path from, to;
    bool destination_exists, across_file_systems;
  };
  const std::vector<Case> cases = {
      {"a file to a new name", "/Docs/a.txt", "/Docs/b.txt", docs() / "a.txt", docs() / "b.txt", false, false},
      {"a file over another", "/Docs/a.txt", "/Docs/b.txt", docs() / "a.txt", docs() / "b.txt", true, false},
      {"a folder over a folder", "/Docs/dir", "/Docs/other", docs() / "dir" / "a.txt",
       docs() / "other" / "a.txt", true, false},
      {"across file systems over a file", "/Docs/a.txt", "/Media/b.txt", docs() / "a.txt", media / "b.txt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_.heal();
    fs::create_directories(c.from.parent_path());
    fs::create_directories(c.to.parent_path());
    ShareTree::write(c.from, "content");
    if (c.destination_exists) ShareTree::write(c.to, "old");
    if (c.across_file_systems) storage_.fail("rename", core::errno_error(EXDEV), c.source + " " + c.destination);
    int steps = 0;
    storage_.after_change = [&] {
      ++steps;
      const bool shown = (fs::exists(c.from) && ShareTree::read(c.from) == "content") ||
                         (fs::exists(c.to) && ShareTree::read(c.to) == "content");
      EXPECT_TRUE(shown) << "after step " << steps;
      // A crash here must leave a state that the request or its absence explains: the old
      // destination never stands under the source's name (a file over a file is one replacing
      // rename; only a folder over a folder is an exchange, whose old half then goes).
      if (c.name != "a folder over a folder") {
        EXPECT_FALSE(fs::exists(c.from) && ShareTree::read(c.from) == "old") << "after step " << steps;
      }
    };
    EXPECT_EQ(call("MOVE", c.source, {{"Destination", c.destination}}).status, c.destination_exists ? 204 : 201);
    storage_.after_change = nullptr;
    EXPECT_EQ(ShareTree::read(c.to), "content");
    EXPECT_FALSE(fs::exists(c.from));
    EXPECT_THAT(leftovers(c.to.parent_path()), ElementsAre());
  }
}

// Two opposite moves of folders over each other (Overwrite: T) sent at once, or a write into the
// moved folder's old name: whichever comes between the steps of a move (as soon as the move's
// locked step lets it, or before that step), one of the two trees stays whole, and nothing answered
// as written is lost.
TEST_F(WebdavTest, OppositeFolderMovesKeepOneTree) {
  const auto make = [&](const std::string& folder, const std::string& text) {
    fs::remove_all(docs() / folder);
    fs::create_directories(docs() / folder / "inner");
    ShareTree::write(docs() / folder / "inner" / "file.txt", text);
  };
  const auto tree_of = [&](const std::string& folder) {
    const fs::path file = docs() / folder / "inner" / "file.txt";
    return fs::exists(file) ? ShareTree::read(file) : std::string();
  };
  struct Case {
    std::string name;
    bool before;  // the other request comes before the move's first rename, else right after it
    std::string method, target, destination;
    // The other request comes between the move's steps at one known point, so each case has one
    // outcome: the trees at a and at b ("" for none), and the two answers.
    std::string want_a, want_b;
    int want_status, want_other;
  };
  const std::vector<Case> cases = {
      // The old b is hidden and on its way out: the other move finds no a and just renames.
      {"the opposite move right after", false, "MOVE", "/Docs/b", "/Docs/a", "tree A", "", 204, 201},
      // The other move put B over A first; the move then finds no folder at b and moves what a
      // holds now.
      {"the opposite move just before", true, "MOVE", "/Docs/b", "/Docs/a", "", "tree B", 201, 204},
      // No folder a any more: the upload is refused, not put into the tree about to go.
      {"an upload into the old name right after", false, "PUT", "/Docs/a/new.txt", "", "", "tree A", 204, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make("a", "tree A");
    make("b", "tree B");
    int other_status = 0;
    bool came = false;
    (c.before ? storage_.before_change : storage_.after_change) = [&] {
      if (std::exchange(came, true)) return;  // once, and not for the other request's own steps
      drive::HeaderList headers;
      if (!c.destination.empty()) headers = {{"Destination", c.destination}, {"Overwrite", "T"}};
      other_status = call(c.method, c.target, headers, "written").status;
    };
    const int status = call("MOVE", "/Docs/a", {{"Destination", "/Docs/b"}, {"Overwrite", "T"}}).status;
    storage_.before_change = storage_.after_change = nullptr;
    const std::string a = tree_of("a"), b = tree_of("b");
    EXPECT_TRUE(a == "tree A" || b == "tree A" || a == "tree B" || b == "tree B")
        << "both trees lost; answers " << status << " and " << other_status;
    EXPECT_EQ(a, c.want_a);
    EXPECT_EQ(b, c.want_b);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(other_status, c.want_other);
    if (c.method == "PUT" && (other_status == 201 || other_status == 204)) {
      EXPECT_EQ(ShareTree::read(docs() / "a" / "new.txt"), "written") << "an upload answered as written is gone";
    }
    EXPECT_THAT(leftovers(docs()), ElementsAre());
  }
}

// Another connection's request below the two folders of a MOVE that comes inside its step (the
// folders traded, the old one not yet gone) waits for the step, then finds the tree the move left:
// done in the surviving tree or refused, never answered as done in the tree on its way out.
TEST_F(WebdavTest, ARequestInsideAFolderMovesStepWaitsForIt) {
  using Step = drive::ShareStorage::Step;
  struct Case {
    std::string name, method, target;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"a new folder in the source", "MKCOL", "/Docs/a/new", 409},
      {"an upload into the source", "PUT", "/Docs/a/new.txt", 409},
      {"an upload into the destination", "PUT", "/Docs/b/new.txt", 201},
  };
  drive::ShareStorage other_connection = tree_.storage();
  const drive::WebdavContext quiet{[](std::string_view) {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"a", "b"}) {
      fs::remove_all(docs() / folder);
      fs::create_directories(docs() / folder);
      ShareTree::write(docs() / folder / "file.txt", std::string("tree ") + folder);
    }
    std::thread other;
    std::atomic<bool> answered = false;
    int other_status = 0;
    shares_.set_step_hook([&](Step step) {
      if (step != Step::Exchanged || other.joinable()) return;
      other = std::thread([&] {
        drive::StringReader body(c.method == "PUT" ? "written" : "");
        const drive::DavRequest request{c.method, c.target, {{"Content-Length", c.method == "PUT" ? "7" : "0"}}};
        other_status = drive::handle_webdav(request, body, other_connection, "", quiet).status;
        answered = true;
      });
      EXPECT_TRUE(test_support::eventually([&] { return answered || platform::PlaceHold::waiting() > 0; }));
    });
    EXPECT_EQ(call("MOVE", "/Docs/a", {{"Destination", "/Docs/b"}, {"Overwrite", "T"}}).status, 204);
    shares_.set_step_hook(nullptr);
    ASSERT_TRUE(other.joinable()) << "the move made no exchange";
    other.join();
    EXPECT_EQ(other_status, c.want_status);
    if (other_status < 300) {
      EXPECT_TRUE(fs::exists(docs() / c.target.substr(std::string("/Docs/").size()))) << "answered as done, and lost";
    }
    EXPECT_FALSE(fs::exists(docs() / "a"));
    EXPECT_EQ(ShareTree::read(docs() / "b" / "file.txt"), "tree a");
    EXPECT_THAT(leftovers(docs()), ElementsAre());
  }
}

// A PUT whose folder another connection moves away while the body comes in: its temporary file,
// made in that folder, goes along and is removed there. The file is made where the path leads at
// the commit, or the PUT is refused; nothing stays hidden in either folder.
TEST_F(WebdavTest, APutWhoseFolderMovesDuringItsBodyLeavesNothingHidden) {
  drive::ShareStorage other_connection = tree_.storage();
  const drive::WebdavContext quiet{[](std::string_view) {}};
  const auto other = [&](const std::string& method, const std::string& target, drive::HeaderList headers) {
    drive::StringReader none("");
    EXPECT_LT(drive::handle_webdav({method, target, std::move(headers)}, none, other_connection, "", quiet).status, 300);
  };
  struct Case {
    std::string name;
    bool made_again;  // another folder takes the old name
    int want_status;
  };
  const Case cases[] = {{"moved away", false, 409}, {"moved away and made again", true, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs() / "dir");
    fs::remove_all(docs() / "moved");
    fs::create_directories(docs() / "dir");
    OvertakenBody body(std::string(64 * 1024, 'x'), [&] {
      other("MOVE", "/Docs/dir", {{"Destination", "/Docs/moved"}});
      if (c.made_again) other("MKCOL", "/Docs/dir", {});
    });
    EXPECT_EQ(call_with("PUT", "/Docs/dir/new.bin", {{"Content-Length", "65536"}}, body).status, c.want_status);
    EXPECT_EQ(fs::exists(docs() / "dir" / "new.bin"), c.want_status == 201);
    EXPECT_FALSE(fs::exists(docs() / "moved" / "new.bin"));
    for (const auto& entry : fs::recursive_directory_iterator(docs()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".quillmere-")) << "hidden: " << entry.path();
  }
}

TEST_F(WebdavTest, SmallProtocolFaults) {
  ShareTree::write(docs() / "caf\xE9.txt", "latin-1 name");
  struct Case {
    std::string name, method, target;
    drive::HeaderList headers;
    std::string body;
    int status;
    std::function<void(const Answer&)> check;
  };
  const std::vector<Case> cases = {
      {"a destination on another server", "COPY", "/Docs/a.txt",
       {{"Host", "peer.example:8080"}, {"Destination", "http://other.example/Docs/b.txt"}}, "", 502,
       [&](const Answer&) { EXPECT_FALSE(fs::exists(docs() / "b.txt")); }},
      {"the same server by another letter case", "COPY", "/Docs/a.txt",
       {{"Host", "Peer.example:8080"}, {"Destination", "http://peer.EXAMPLE:8080/Docs/b.txt"}}, "", 201,
       [&](const Answer&) { EXPECT_EQ(ShareTree::read(docs() / "b.txt"), "hello"); }},
      {"a fragment in the destination", "COPY", "/Docs/a.txt", {{"Destination", "/Docs/c.txt#x"}}, "", 400,
       [&](const Answer&) { EXPECT_FALSE(fs::exists(docs() / "c.txt")); }},
      {"copy of a folder alone", "COPY", "/Docs/sub", {{"Destination", "/Docs/shallow"}, {"Depth", "0"}}, "", 201,
       [&](const Answer&) {
         EXPECT_TRUE(fs::is_directory(docs() / "shallow"));
         EXPECT_TRUE(fs::is_empty(docs() / "shallow"));
       }},
      {"a folder with a body to make", "MKCOL", "/Docs/bodied", {{"Content-Length", "4"}}, "<x/>", 415,
       [&](const Answer&) { EXPECT_FALSE(fs::exists(docs() / "bodied")); }},
      {"a fragment in the target", "DELETE", "/Docs/sub#f.txt", {}, "", 400,
       [&](const Answer&) { EXPECT_TRUE(fs::exists(docs() / "sub" / "f.txt")); }},
      {"a name that is not UTF-8 is listed", "PROPFIND", "/Docs", {}, "", 207,
       [&](const Answer& a) { EXPECT_THAT(a.body, HasSubstr("<D:href>/Docs/caf%E9.txt</D:href>")); }},
      {"and served under the same bytes", "GET", "/Docs/caf%E9.txt", {}, "", 200,
       [&](const Answer& a) { EXPECT_EQ(a.body, "latin-1 name"); }},
      {"a missing parent of a lock", "LOCK", "/Docs/no/such.txt", {}, "", 409, [](const Answer&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    c.check(a);
  }
}

TEST_F(WebdavTest, LockAndUnlock) {
  Answer created = call("LOCK", "/Docs/locked.txt", {}, "<lockinfo/>");
  EXPECT_EQ(created.status, 201);
  EXPECT_TRUE(fs::exists(docs() / "locked.txt"));
  const std::regex token("<opaquelocktoken:[0-9a-f]{32}>");
  EXPECT_TRUE(std::regex_match(created.header("Lock-Token"), token)) << created.header("Lock-Token");
  EXPECT_EQ(created.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_THAT(created.body, HasSubstr("<D:locktoken><D:href>" + created.header("Lock-Token").substr(1, 48)));
  Answer again = call("LOCK", "/Docs/a.txt");
  Answer twice = call("LOCK", "/Docs/a.txt");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(twice.status, 200);
  EXPECT_NE(again.header("Lock-Token"), twice.header("Lock-Token"));
  EXPECT_EQ(ShareTree::read(docs() / "a.txt"), "hello");
  EXPECT_EQ(call("UNLOCK", "/Docs/a.txt", {{"Lock-Token", "<whatever>"}}).status, 204);

  // Only a missing item is created: a file that cannot be looked at is never emptied.
  storage_.fail("stat", core::timed_out("busy"));
  storage_.calls.clear();
  EXPECT_EQ(call("LOCK", "/Docs/ten.txt").status, 502);
  EXPECT_THAT(storage_.calls, ElementsAre("stat /Docs/ten.txt"));
  EXPECT_EQ(ShareTree::read(docs() / "ten.txt"), "0123456789");
}

TEST_F(WebdavTest, Propfind) {
  auto responses = [](const std::string& xml) {
    std::vector<std::string> hrefs;
    const std::regex href("<D:href>([^<]*)</D:href>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), href); it != std::sregex_iterator(); ++it)
      hrefs.push_back((*it)[1]);
    std::sort(hrefs.begin(), hrefs.end());
    return hrefs;
  };
  Answer zero = call("PROPFIND", "/Docs/sub", {{"Depth", "0"}});
  EXPECT_EQ(zero.status, 207);
  EXPECT_THAT(responses(zero.body), ElementsAre("/Docs/sub/"));
  EXPECT_EQ(call("PROPFIND", "/Docs/sub", {{"Depth", "infinity"}}).status, 403);  // never one level for a tree
  Answer root = call("PROPFIND", "/");
  EXPECT_THAT(responses(root.body), ElementsAre("/", "/Archive/", "/Docs/", "/MEDIA/", "/Media/", "/Sub/"));
  EXPECT_THAT(root.body, ::testing::Not(HasSubstr("quota")));
  Answer file = call("PROPFIND", "/Docs/ten.txt");
  EXPECT_THAT(file.body, HasSubstr("<D:getcontentlength>10</D:getcontentlength>"));
  EXPECT_THAT(responses(file.body), ElementsAre("/Docs/ten.txt"));
  EXPECT_EQ(call("PROPFIND", "/Docs/missing").status, 404);
}

TEST_F(WebdavTest, Proppatch) {
  const std::string body =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:color>red</Z:color></D:prop></D:set></D:propertyupdate>";
  Answer a = call("PROPPATCH", "/Docs/a.txt", {}, body);
  EXPECT_EQ(a.status, 207);
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Docs/a.txt</D:href><D:propstat><D:prop><Z:color/></D:prop>"));
  EXPECT_EQ(call("PROPPATCH", "/Docs/missing", {}, body).status, 404);
  EXPECT_EQ(call("PROPPATCH", "/Docs/a.txt", {}, "<\xff/>").status, 502);
}

TEST_F(WebdavTest, SlowRequestsAreLogged) {
  storage_.before_stat = [this] { clock_.advance(std::chrono::seconds(21)); };
  EXPECT_EQ(call("GET", "/Docs/a.txt").status, 200);
  EXPECT_EQ(call("GET", "/Docs/missing").status, 404);  // answered by the error: no line
  EXPECT_THAT(log_, ElementsAre("[drive] GET 처리에 21초 걸렸습니다"));
}

TEST_F(WebdavTest, NothingOutsideTheSharesIsReachable) {
  auto snapshot = [this] {
    std::vector<std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(tree_.root())) {
      const auto relative = fs::relative(entry.path(), tree_.root()).string();
      if (relative.starts_with("docs") || relative.starts_with("media") || relative.starts_with("archive")) continue;
      items.push_back(relative + (entry.is_regular_file() ? "=" + ShareTree::read(entry.path()) : ""));
    }
    std::sort(items.begin(), items.end());
    return items;
  };
  const auto before = snapshot();
  std::vector<std::string> escapes = {
      "/Docs/../outside/secret.txt",       "/Docs/%2e%2e/outside/secret.txt", "/Docs%2F..%2Foutside%2Fsecret.txt",
      "/Docs/secret.txt%00",               "http://host.example/Docs/../outside/secret.txt",
      "/Docs/outside/secret.txt",          "/Docs/secret",                    "/Docs/outside/new.txt",
  };
#ifdef _WIN32
  // Elsewhere these are names inside the share like any other.
  escapes.insert(escapes.end(), {"/Docs/..%5Coutside%5Csecret.txt", "/Docs/c:/secret.txt"});
#endif
  std::size_t requests = 0;
  for (const auto& target : escapes) {
    for (const std::string method : {"GET", "PUT", "DELETE", "MKCOL", "LOCK", "PROPFIND", "PROPPATCH", "MOVE", "COPY"}) {
      // The link itself lies in the share: removing it, or finding its name taken, is allowed.
      if (target == "/Docs/secret" && (method == "DELETE" || method == "MKCOL")) continue;
      SCOPED_TRACE(method + " " + target);
      Answer a = call(method, target, {{"Destination", "/Docs/moved"}}, "<x/>");
      EXPECT_EQ(a.status, 403);
      EXPECT_THAT(a.body, ::testing::Not(HasSubstr("secret")));
      ++requests;
    }
    for (const char* method : {"MOVE", "COPY"}) {
      SCOPED_TRACE(std::string(method) + " to " + target);
      EXPECT_EQ(call(method, "/Docs/a.txt", {{"Destination", target}}).status, 403);
      ++requests;
    }
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(ShareTree::read(docs() / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(docs() / "moved"));
  ASSERT_EQ(log_.size(), requests);
  for (const auto& line : log_) EXPECT_THAT(line, HasSubstr(" 실패 (403): 허용되지 않는 경로입니다"));
}

TEST(WebdavTextTest, RequestPathAndMountPrefix) {
  EXPECT_EQ(drive::request_path("http://h:1/a/b?q#f"), "/a/b");
  EXPECT_EQ(drive::request_path("https://h"), "/");
  EXPECT_EQ(drive::request_path("/a?x"), "/a");
  EXPECT_EQ(drive::strip_mount_prefix("/dav/a", "/dav/"), "/a");
  EXPECT_EQ(drive::strip_mount_prefix("/dav", "/dav"), "");
  EXPECT_EQ(drive::strip_mount_prefix("/davx", "/dav"), std::nullopt);
  EXPECT_EQ(drive::strip_mount_prefix("/a", ""), "/a");
}

}  // namespace
}  // namespace drive_test
