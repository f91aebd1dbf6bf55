// OneDriveStorage against the stand-in Graph drive and Microsoft identity: the conformance suite,
// the request forms, the download-address cache, uploads in one PUT or in session pieces, and
// copies with their monitor.
#include "drive/onedrive_storage.h"

#include <gtest/gtest.h>

#include "drive/storage_conformance.h"
#include "drive/storage_text.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/cloud/fake_onedrive.h"
#include "support/outcome_text.h"

namespace drive_test {
namespace {

using drive::StorageEntry;
using fakes::CopyPlan;
using fakes::FakeOneDrive;
using test_support::outcome;

fakes::FakeOAuthOptions public_client() {
  fakes::FakeOAuthOptions o;
  o.client_secret.clear();
  return o;
}

// An identity provider, its drive and a storage on them; the storage's clock is fake.
struct OneDriveWorld {
  core::FakeClock clock;
  fakes::FakeOAuthServer oauth{public_client()};
  FakeOneDrive drive;
  std::shared_ptr<drive::TokenSource> tokens;
  std::unique_ptr<drive::OneDriveStorage> storage;

  explicit OneDriveWorld(fakes::FakeOneDriveOptions options = {}) : drive(oauth, options) {
    drive::CloudProvider p = drive::microsoft_provider();
    p.client_id = oauth.options().client_id;
    p.token_url = oauth.token_url();
    tokens = std::make_shared<drive::TokenSource>(p, "", oauth.add_refresh_token(), nullptr, clock);
    drive::OneDriveOptions o;
    o.api_origin = drive.origin() + "/";
    o.clock = &clock;
    storage = std::make_unique<drive::OneDriveStorage>(tokens, o);
  }
  std::size_t requests() { return drive.log().size(); }
  std::vector<fakes::LoggedRequest> log() { return drive.log().entries(); }
  std::size_t count(std::string_view method, std::string_view prefix) { return drive.log().count(method, prefix); }
};

StorageFixture make_onedrive_fixture() {
  auto world = std::make_shared<OneDriveWorld>();
  world->drive.add_folder("Docs");
  world->drive.add_folder("Docs/work");
  return {std::move(world->storage), "Docs/work", world};
}

INSTANTIATE_TEST_SUITE_P(OneDrive, StorageConformance,
                         ::testing::Values(StorageConformanceParams{"OneDrive", make_onedrive_fixture,
                                                                    /*copies_files=*/true, /*rename_replaces=*/false,
                                                                    /*reports_times=*/true, /*has_quota=*/true}),
                         storage_conformance_name);

fakes::FakeResponse dropped() {
  fakes::FakeResponse r;
  r.drop = true;
  return r;
}


// A source of `size` bytes of a repeating pattern, never held whole.
class PatternReader final : public drive::ByteReader {
 public:
  explicit PatternReader(std::uint64_t size) : left_(size) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>('a' + (at_ + i) % 26);
    at_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::uint64_t at_ = 0;
};

std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

class OneDrive : public ::testing::Test {
 protected:
  OneDriveWorld w;
  drive::OneDriveStorage& s = *w.storage;
};

TEST_F(OneDrive, TheRequestsSent) {
  w.drive.add_folder("a");
  w.drive.add_folder("a/b c");
  w.drive.add_folder("b c");
  w.drive.add_file("a/b c/f.txt", "0123456789");
  auto expect_last = [&](const std::string& method, const std::string& path, const std::string& query,
                         const std::string& body) {
    auto r = w.log().back();
    EXPECT_EQ(r.method + " " + r.path + "?" + r.query + " " + r.body, method + " " + path + "?" + query + " " + body);
    EXPECT_EQ(r.header("Authorization").value_or("").rfind("Bearer ", 0), 0u) << r.path;
  };
  const std::string base = "/v1.0/me/drive";
  const std::string fields = "id,name,size,folder,root,file,lastModifiedDateTime";

  EXPECT_EQ(s.item_url("a/b c").value_or(""), w.drive.origin() + base + "/root:/a/b%20c:");
  EXPECT_EQ(s.item_url("/").value_or(""), w.drive.origin() + base + "/root");
  EXPECT_EQ(outcome(s.item_url("a/../b")), "PermissionDenied: 허용되지 않는 경로입니다");

  EXPECT_EQ(s.stat("/a/b c/f.txt").value_or({}).size, 10u);
  expect_last("GET", base + "/root:/a/b%20c/f.txt:", "$select=" + fields, "");
  EXPECT_EQ(s.stat("/").value_or({}), (StorageEntry{"", 0, 0, true}));
  expect_last("GET", base + "/root", "$select=" + fields, "");
  EXPECT_EQ(names(s.list("/a")), "b c/");
  expect_last("GET", base + "/root:/a:/children", "$top=1000&$select=" + fields, "");
  ASSERT_EQ(outcome(s.mkdir("/a/new")), "ok");
  expect_last("POST", base + "/root:/a:/children", "",
              R"({"@microsoft.graph.conflictBehavior":"fail","folder":{},"name":"new"})");
  EXPECT_EQ(outcome(s.mkdir("/a/new")), "AlreadyExists: The specified item name already exists.");
  ASSERT_EQ(outcome(s.rename("/a/new", "/a/newer")), "ok");
  expect_last("PATCH", base + "/root:/a/new:", "", R"({"name":"newer"})");
  ASSERT_EQ(outcome(s.rename("/a/newer", "/top")), "ok");
  expect_last("PATCH", base + "/root:/a/newer:", "", R"({"name":"top","parentReference":{"path":"/drive/root:"}})");
  ASSERT_EQ(outcome(s.rename("/top", "/b c/inner")), "ok");
  expect_last("PATCH", base + "/root:/top:", "", R"({"name":"inner","parentReference":{"path":"/drive/root:/b c"}})");
  EXPECT_TRUE(w.drive.find("b c/inner").has_value());
  ASSERT_EQ(outcome(s.remove("/b c/inner")), "ok");
  expect_last("DELETE", base + "/root:/b%20c/inner:", "", "");
  EXPECT_EQ(outcome(s.remove("/b c/inner")), "NotFound: 없는 파일입니다");
  ASSERT_TRUE(s.quota().has_value());
  expect_last("GET", base, "select=quota", "");
  EXPECT_EQ(drive::onedrive_account(w.tokens, w.drive.origin()).value_or("?"), "user@example.com");
  expect_last("GET", base, "select=owner,driveType", "");

  // Refused paths and the top folder: no request at all.
  const std::size_t before = w.requests();
  EXPECT_EQ(outcome(s.stat("a/../b")), "PermissionDenied: 허용되지 않는 경로입니다");
  EXPECT_EQ(outcome(s.mkdir("/")), "PermissionDenied: 맨 위 폴더는 바꿀 수 없습니다");
  EXPECT_EQ(outcome(s.remove("/")), "PermissionDenied: 맨 위 폴더는 지울 수 없습니다");
  EXPECT_EQ(outcome(s.copy("/", "/x")), "PermissionDenied: 맨 위 폴더는 바꿀 수 없습니다");
  EXPECT_EQ(w.requests(), before);
}

TEST_F(OneDrive, ItemsAndAccounts) {
  using core::json::parse_node;
  struct Case {
    const char* json;
    StorageEntry entry;
  } cases[] = {
      {R"({"name":"d","folder":{"childCount":3},"size":99})", {"d", 0, 0, true}},
      {R"({"name":"r","root":null})", {"r", 0, 0, true}},
      {R"({"name":"f","size":12,"lastModifiedDateTime":"2024-05-06T07:08:09Z"})", {"f", 12, 1714979289, false}},
      {R"({"name":"neg","size":-1})", {"neg", 0, 0, false}},
      {R"({"name":"frac","size":1.5})", {"frac", 0, 0, false}},
      {R"({"name":"text","size":"12"})", {"text", 0, 0, false}},
      {R"({"name":7,"size":3})", {"", 3, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(drive::parse_graph_item(parse_node(c.json).value()), c.entry) << c.json;

  OneDriveWorld no_email({.email = std::nullopt});
  EXPECT_EQ(drive::onedrive_account(no_email.tokens, no_email.drive.origin()).value_or("?"), "Fake User");
  OneDriveWorld no_quota({.quota_total = std::nullopt});
  EXPECT_FALSE(no_quota.storage->quota().has_value());
  w.drive.http().script({.method = "GET", .path_prefix = "/v1.0/me/drive", .query_part = "select=quota",
                         .response = fakes::FakeResponse::json(500, "{}")});
  EXPECT_FALSE(s.quota().has_value());
  EXPECT_TRUE(s.quota().has_value());
}

TEST_F(OneDrive, ListingsFollowEveryNextLink) {
  OneDriveWorld paged({.page_size = 2});
  paged.drive.add_folder("d");
  for (const char* n : {"1", "2", "3", "4", "5"}) paged.drive.add_file(std::string("d/") + n, n);
  EXPECT_EQ(names(paged.storage->list("/d")), "1:1,2:1,3:1,4:1,5:1");
  auto log = paged.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].path, "/v1.0/me/drive/items/" + paged.drive.find("d")->id + "/children");
  EXPECT_NE(log[1].query.find("$skiptoken=2"), std::string::npos);

  // An error on a later page ends the listing with it.
  paged.drive.http().script({.method = "GET", .path_prefix = "/v1.0/me/drive/items/", .query_part = "", .response = fakes::FakeResponse::json(503, R"({"error":{"message":"busy"}})")});
  EXPECT_EQ(outcome(paged.storage->list("/d")), "Io: 클라우드 오류 503 busy");
}

TEST_F(OneDrive, ReadsReuseTheDownloadAddressForHalfAnHour) {
  w.drive.add_folder("d");
  w.drive.add_file("d/f", "0123456789ABCDEFGHIJ");
  w.drive.add_file("d/empty", "");
  const std::string meta = "/v1.0/me/drive/root:/d/f:";

  EXPECT_EQ(read_text(s, "/d/f", 5, 10), "56789ABCDE");
  EXPECT_EQ(read_text(s, "/d/f", 5), "56789ABCDEFGHIJ");
  EXPECT_EQ(w.count("GET", meta), 1u);
  auto log = w.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "select=size,@microsoft.graph.downloadUrl");
  EXPECT_EQ(log[1].header("Range"), "bytes=5-14");
  EXPECT_EQ(log[2].header("Range"), "bytes=5-");
  EXPECT_FALSE(log[1].header("Authorization").has_value());
  EXPECT_EQ(log[1].host.rfind("127.0.0.2:", 0), 0u);

  w.clock.advance(std::chrono::seconds(1799));
  EXPECT_EQ(read_text(s, "/d/f", 0, 1), "0");
  EXPECT_EQ(w.count("GET", meta), 1u);
  w.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(read_text(s, "/d/f", 0, 1), "0");
  EXPECT_EQ(w.count("GET", meta), 2u);

  // A refused cached address is fetched again once; a second refusal is the result.
  w.drive.content_http().script({.method = "GET", .path_prefix = "/download/", .query_part = "", .response = fakes::FakeResponse::json(403, "{}")});
  EXPECT_EQ(read_text(s, "/d/f", 1, 2), "12");
  EXPECT_EQ(w.count("GET", meta), 3u);
  w.drive.content_http().script({.method = "GET", .path_prefix = "/download/", .query_part = "", .response = fakes::FakeResponse::json(403, R"({"error":{"message":"no"}})"), .times = 2});
  EXPECT_EQ(read_text(s, "/d/f", 1, 2), "PermissionDenied: 클라우드가 거절했습니다 (403 no)");
  EXPECT_EQ(w.count("GET", meta), 4u);
  // Another failure status is not retried.
  w.drive.content_http().script({.method = "GET", .path_prefix = "/download/", .query_part = "", .response = fakes::FakeResponse::json(500, "{}")});
  EXPECT_EQ(read_text(s, "/d/f", 1, 2), "Io: 클라우드 오류 500 ");
  EXPECT_EQ(w.count("GET", meta), 4u);

  // Writing, deleting or renaming the path forgets its address.
  drive::StringReader text("new");
  ASSERT_EQ(outcome(s.write("/d/f", text, 3)), "ok");
  EXPECT_EQ(read_text(s, "/d/f"), "new");
  EXPECT_EQ(w.count("GET", meta), 5u);
  ASSERT_EQ(outcome(s.rename("/d", "/e")), "ok");
  EXPECT_EQ(read_text(s, "/e/f"), "new");

  // Nothing to read: no download; a length of 0: no request at all.
  std::size_t before = w.requests();
  EXPECT_EQ(read_text(s, "/d/empty", 0), "NotFound: 없는 파일입니다");
  EXPECT_EQ(read_text(s, "/e/empty", 0), "");
  EXPECT_EQ(read_text(s, "/e/f", 3), "");
  EXPECT_EQ(w.requests(), before + 2);
  EXPECT_EQ(read_text(s, "/e/f", 0, 0), "");
  EXPECT_EQ(w.requests(), before + 2);
  EXPECT_EQ(read_text(s, "/e"), "Io: 다운로드 주소가 없습니다 (폴더입니다)");
}

TEST_F(OneDrive, UploadsInOnePutOrInSessionPieces) {
  w.drive.add_folder("up");
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> announced;
    std::vector<std::string> pieces;  // Content-Range of each piece; none: one PUT of the content
  } cases[] = {
      {4194304, 4194304, {}},
      {4194305, 4194305, {"bytes 0-4194304/4194305"}},
      {10485761, 10485761, {"bytes 0-10485759/10485761", "bytes 10485760-10485760/10485761"}},
      {4194305, std::nullopt, {"bytes 0-4194304/4194305"}},
      {0, std::nullopt, {}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    w.drive.log().clear();
    PatternReader source(c.size);
    ASSERT_EQ(outcome(s.write("/up/file", source, c.announced)), "ok");
    auto log = w.log();
    std::vector<std::string> pieces;
    for (const auto& r : log) {
      if (!r.path.starts_with("/upload/")) continue;
      pieces.push_back(r.header("Content-Range").value_or(""));
      EXPECT_FALSE(r.header("Authorization").has_value());
    }
    EXPECT_EQ(pieces, c.pieces);
    if (c.pieces.empty()) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].method + " " + log[0].path, "PUT /v1.0/me/drive/root:/up/file:/content");
      EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(log[0].body_length, c.size);
    } else {
      EXPECT_EQ(log[0].method + " " + log[0].path + " " + log[0].body,
                R"(POST /v1.0/me/drive/root:/up/file:/createUploadSession {"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
    }
    auto stored = w.drive.find("up/file");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size, c.size);
    EXPECT_TRUE(*stored->content == pattern(c.size));
  }

  // A source shorter than announced: the first piece goes, then UnexpectedEof, no second piece.
  w.drive.log().clear();
  PatternReader short_source(15'000'000);
  EXPECT_EQ(outcome(s.write("/up/short", short_source, 20'000'000)), "UnexpectedEof: 보낼 내용이 알린 길이보다 짧습니다");
  EXPECT_EQ(w.count("PUT", "/upload/"), 1u);
  // A short source of a small write sends what it has.
  PatternReader small(10);
  EXPECT_EQ(outcome(s.write("/up/small", small, 100)), "ok");
  EXPECT_EQ(w.drive.find("up/small")->size, 10u);

  // Failures of the session and of its pieces.
  w.drive.http().script({.method = "POST", .path_prefix = "/v1.0/me/drive/root:/up/x:/createUploadSession", .query_part = "", .response = fakes::FakeResponse::json(200, "{}")});
  PatternReader big(5'000'000);
  EXPECT_EQ(outcome(s.write("/up/x", big, 5'000'000)), "Io: 업로드 세션을 받지 못했습니다");
  w.drive.content_http().script({.method = "PUT", .path_prefix = "/upload/", .query_part = "", .response = fakes::FakeResponse::json(507, "{}")});
  PatternReader big2(5'000'000);
  EXPECT_EQ(outcome(s.write("/up/x", big2, 5'000'000)), "Io: 클라우드 저장 공간이 모자랍니다");
  w.drive.content_http().script({.method = "PUT", .path_prefix = "/upload/", .query_part = "", .response = dropped()});
  PatternReader big3(5'000'000);
  EXPECT_EQ(outcome(s.write("/up/x", big3, 5'000'000)).rfind("Io: 업로드 중 연결이 끊겼습니다 (", 0), 0u);
}

TEST_F(OneDrive, CopiesAndTheirMonitor) {
  w.drive.add_folder("a");
  w.drive.add_folder("b");
  w.drive.add_file("a/x", "content");
  struct Case {
    const char* name;
    CopyPlan plan;
    std::string outcome;
    std::chrono::milliseconds slept;
  } cases[] = {
      {"no monitor", {0, CopyPlan::End::NoMonitor}, "ok", std::chrono::milliseconds(0)},
      {"completed at once", {0, CopyPlan::End::Completed}, "ok", std::chrono::milliseconds(0)},
      {"completed after four", {4, CopyPlan::End::Completed}, "ok", std::chrono::milliseconds(300 + 600 + 1200 + 2000)},
      {"see other", {1, CopyPlan::End::SeeOther}, "ok", std::chrono::milliseconds(300)},
      {"failed", {0, CopyPlan::End::Failed, "Disk < full"}, "Io: OneDrive 복사 실패 Disk < full", std::chrono::milliseconds(0)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.drive.set_copy_plan(c.plan);
    const auto slept = w.clock.slept();
    const std::string to = "/b/y" + std::to_string(n++);
    EXPECT_EQ(outcome(s.copy("/a/x", to)), c.outcome);
    EXPECT_EQ(w.clock.slept() - slept, c.slept);
    EXPECT_EQ(read_text(s, to), "content");
  }
  // The drive id was asked for once; the copy named the target folder's id and the new name.
  EXPECT_EQ(w.count("GET", "/v1.0/me/drive") - w.count("GET", "/v1.0/me/drive/"), 1u);
  const auto log = w.log();
  const auto post = std::find_if(log.rbegin(), log.rend(), [](const auto& r) { return r.method == "POST"; });
  EXPECT_EQ(post->path, "/v1.0/me/drive/root:/a/x:/copy");
  EXPECT_EQ(post->body, R"({"name":"y4","parentReference":{"driveId":"b!fakeDrive01","id":")" + w.drive.find("b")->id + R"("}})");
  for (const auto& r : log) {
    if (r.path.starts_with("/monitor/")) {
      EXPECT_FALSE(r.header("Authorization").has_value());
    }
  }

  // A monitor that never finishes: the TimedOut text once 600 s have passed.
  w.drive.set_copy_plan({0, CopyPlan::End::Never});
  const auto start = w.clock.now();
  EXPECT_EQ(outcome(s.copy("/a/x", "/b/never")), "TimedOut: OneDrive 복사가 오래 걸립니다. 잠시 뒤 확인하세요");
  EXPECT_GE(w.clock.now() - start, std::chrono::seconds(600));
  EXPECT_LE(w.clock.now() - start, std::chrono::seconds(602));

  // An unreachable monitor keeps the polling going; an error status ends it.
  w.drive.set_copy_plan({0, CopyPlan::End::Completed});
  w.drive.log().clear();
  w.drive.content_http().script({.method = "GET", .path_prefix = "/monitor/", .query_part = "", .response = dropped(), .times = 3});
  EXPECT_EQ(outcome(s.copy("/a/x", "/b/later2")), "ok");
  EXPECT_EQ(w.count("GET", "/monitor/"), 4u);
  w.drive.content_http().script({.method = "GET", .path_prefix = "/monitor/", .query_part = "", .response = fakes::FakeResponse::json(500, R"({"error":{"message":"gone"}})")});
  EXPECT_EQ(outcome(s.copy("/a/x", "/b/broken")), "Io: 클라우드 오류 500 gone");

  // The target folder and the source must exist.
  EXPECT_EQ(outcome(s.copy("/a/x", "/none/y")), "NotFound: 없는 파일입니다");
  EXPECT_EQ(outcome(s.copy("/a/none", "/b/z")), "NotFound: 없는 파일입니다");
}

}  // namespace
}  // namespace drive_test
