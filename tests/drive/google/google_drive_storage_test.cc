// GoogleDriveStorage against the stand-in Drive v3 and OAuth provider: the conformance suite, the
// request forms, the cache and its request counts, and the items the Drive API allows that paths
// cannot name.
#include "drive/google_drive_storage.h"

#include <gtest/gtest.h>

#include "fakes/cloud/fake_google_drive.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "support/outcome_text.h"
#include "drive/storage_conformance.h"
#include "drive/storage_text.h"

namespace drive_test {
namespace {

using core::ErrorKind;
using drive::StorageEntry;
using fakes::FakeDriveItem;
using fakes::FakeGoogleDrive;

// A provider, its drive and a storage on them; the storage's cache and tokens run on `clock`.
struct GoogleWorld {
  core::FakeClock clock;
  fakes::FakeOAuthServer oauth;
  FakeGoogleDrive drive{oauth};
  std::shared_ptr<drive::TokenSource> tokens;
  std::unique_ptr<drive::GoogleDriveStorage> storage;

  GoogleWorld() {
    drive::CloudProvider p = drive::google_provider();
    p.client_id = oauth.options().client_id;
    p.token_url = oauth.token_url();
    tokens = std::make_shared<drive::TokenSource>(p, oauth.options().client_secret, oauth.add_refresh_token(), nullptr, clock);
    drive::GoogleDriveOptions options;
    options.api_origin = drive.origin() + "/";
    options.clock = &clock;
    storage = std::make_unique<drive::GoogleDriveStorage>(tokens, options);
  }
  std::size_t requests() { return drive.log().size(); }
  std::vector<fakes::LoggedRequest> log() { return drive.log().entries(); }
};

StorageFixture make_google_fixture() {
  auto world = std::make_shared<GoogleWorld>();
  world->drive.add_folder(world->drive.add_folder(FakeGoogleDrive::kRoot, "Docs"), "work");
  return {std::move(world->storage), "Docs/work", world};
}

INSTANTIATE_TEST_SUITE_P(Google, StorageConformance,
                         ::testing::Values(StorageConformanceParams{"Google", make_google_fixture, /*copies_files=*/true,
                                                                    /*rename_replaces=*/false, /*reports_times=*/true,
                                                                    /*has_quota=*/true}),
                         storage_conformance_name);

using test_support::outcome;


class GoogleDrive : public ::testing::Test {
 protected:
  GoogleWorld w;
  drive::GoogleDriveStorage& s = *w.storage;
};

TEST_F(GoogleDrive, ItemsAsTheStorageSeesThem) {
  const std::string docs = w.drive.add_folder(FakeGoogleDrive::kRoot, "Docs");
  FakeDriveItem doc{.name = "notes", .mime_type = fakes::kGoogleDocType, .parents = {docs}};
  w.drive.add_item(doc);
  w.drive.add_file(docs, "report.pdf", "%PDF");
  for (const char* size : {"+12", "-1", "12a", "+", "18446744073709551616"}) {
    FakeDriveItem odd{.name = std::string("size ") + size, .parents = {docs}, .content = std::make_shared<std::string>("x"),
                      .size_text = size};
    w.drive.add_item(odd);
  }
  FakeDriveItem typeless{.name = "typeless", .mime_type = "", .parents = {docs}};
  w.drive.add_item(typeless);

  const std::size_t before = w.requests();
  EXPECT_EQ(s.stat("/").value_or({}), (StorageEntry{"", 0, 0, true}));
  EXPECT_EQ(w.requests(), before);  // the top folder is never looked up

  EXPECT_EQ(names(s.list("/Docs")),
            "report.pdf:4,size +12:12,size -1:0,size 12a:0,size +:0,size 18446744073709551616:0,typeless:0");
  EXPECT_EQ(outcome(s.stat("/Docs/notes")), "NotFound: 없는 파일입니다");
  auto pdf = s.stat("/Docs/report.pdf");
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(pdf->modified, 1714979289);  // 2024-05-06T07:08:09.000Z
  EXPECT_EQ(outcome(s.list("/Docs/report.pdf")), "Io: 폴더가 아닙니다");

  EXPECT_EQ(drive::drive_query_escape("it's a\\b"), "it\\'s a\\\\b");
  ASSERT_TRUE(s.mkdir("/Docs/it's").ok());
  drive::StringReader text("quoted");
  ASSERT_TRUE(s.write("/Docs/it's/o'k", text, 6).ok());
  w.clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(read_text(s, "/Docs/it's/o'k"), "quoted");
  EXPECT_EQ(drive::google_account(w.tokens, w.drive.origin()).value_or(""), "user@example.com");
}

TEST_F(GoogleDrive, TheRequestsSent) {
  const std::string a = w.drive.add_folder(FakeGoogleDrive::kRoot, "a");
  const std::string b = w.drive.add_folder(FakeGoogleDrive::kRoot, "b");
  const std::string file = w.drive.add_file(a, "f.txt", "0123456789");
  w.drive.add_file(a, "empty", "");

  auto expect_last = [&](const std::string& method, const std::string& path, const std::string& query,
                         const std::string& body) {
    auto r = w.log().back();
    EXPECT_EQ(r.method + " " + r.path + "?" + r.query + " " + r.body, method + " " + path + "?" + query + " " + body);
    return r;
  };
  const std::string fields = "id,name,mimeType,size,modifiedTime";  // written as they are
  ASSERT_TRUE(s.stat("/a").ok());
  expect_last("GET", "/drive/v3/files",
              "q=%27root%27%20in%20parents%20and%20name%20%3D%20%27a%27%20and%20trashed%20%3D%20false&fields=files(" +
                  fields + ")&pageSize=10",
              "");
  ASSERT_TRUE(s.list("/a").ok());
  expect_last("GET", "/drive/v3/files",
              "q=%27" + a + "%27%20in%20parents%20and%20trashed%20%3D%20false&fields=nextPageToken,files(" + fields +
                  ")&pageSize=1000",
              "");

  // Reads: a range only when asked; nothing to read, no request.
  const std::size_t before = w.requests();
  EXPECT_EQ(read_text(s, "/a/empty"), "");
  EXPECT_EQ(read_text(s, "/a/f.txt", 3, 0), "");
  EXPECT_EQ(w.requests(), before);
  EXPECT_EQ(read_text(s, "/a/f.txt", 2, 3), "234");
  EXPECT_EQ(expect_last("GET", "/drive/v3/files/" + file, "alt=media", "").header("Range"), "bytes=2-4");
  EXPECT_EQ(read_text(s, "/a/f.txt", 4), "456789");
  EXPECT_EQ(w.log().back().header("Range"), "bytes=4-");

  ASSERT_TRUE(s.mkdir("/a/sub").ok());
  expect_last("POST", "/drive/v3/files", "fields=id",
              R"({"mimeType":"application/vnd.google-apps.folder","name":"sub","parents":[")" + a + "\"]}");
  ASSERT_TRUE(s.copy("/a/f.txt", "/b/g.txt").ok());
  expect_last("POST", "/drive/v3/files/" + file + "/copy", "fields=id", R"({"name":"g.txt","parents":[")" + b + "\"]}");
  ASSERT_TRUE(s.rename("/a/f.txt", "/a/h.txt").ok());
  expect_last("PATCH", "/drive/v3/files/" + file, "fields=id", R"({"name":"h.txt"})");
  ASSERT_TRUE(s.rename("/a/h.txt", "/b/h.txt").ok());
  expect_last("PATCH", "/drive/v3/files/" + file, "fields=id&addParents=" + b + "&removeParents=" + a, R"({"name":"h.txt"})");
  ASSERT_TRUE(s.remove("/b/h.txt").ok());
  EXPECT_EQ(expect_last("PATCH", "/drive/v3/files/" + file, "", R"({"trashed":true})").header("Content-Type"),
            "application/json");

  // Uploads: the session address on another path takes the bytes without the bearer token.
  drive::StringReader fresh("new content");
  ASSERT_TRUE(s.write("/b/up.txt", fresh, 11).ok());
  auto log = w.log();
  ASSERT_GE(log.size(), 2u);
  const auto& start = log[log.size() - 2];
  EXPECT_EQ(start.method + " " + start.path + "?" + start.query, "POST /upload/drive/v3/files?uploadType=resumable");
  EXPECT_EQ(start.body, R"({"name":"up.txt","parents":[")" + b + "\"]}");
  EXPECT_EQ(start.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(start.header("X-Upload-Content-Length"), "11");
  EXPECT_EQ(log.back().method, "PUT");
  EXPECT_TRUE(log.back().path.starts_with("/upload/session/"));
  EXPECT_FALSE(log.back().header("Authorization"));
  EXPECT_EQ(log.back().header("Content-Length"), "11");
  EXPECT_EQ(log.back().status, 200);

  const std::string up = w.drive.find("b/up.txt")->id;
  drive::StringReader replaced("v2");
  ASSERT_TRUE(s.write("/b/up.txt", replaced, std::nullopt).ok());
  log = w.log();
  EXPECT_EQ(log[log.size() - 2].method + " " + log[log.size() - 2].path + "?" + log[log.size() - 2].query + " " +
                log[log.size() - 2].body,
            "PATCH /upload/drive/v3/files/" + up + "?uploadType=resumable {}");
  EXPECT_EQ(w.drive.children(b).size(), 2u);  // g.txt and up.txt, replaced in place
  EXPECT_EQ(*w.drive.item(up)->content, "v2");

  // Downloads that a redirect sends to another host arrive there without the bearer token.
  w.drive.set_redirect_downloads(true);
  EXPECT_EQ(read_text(s, "/b/up.txt"), "v2");
  EXPECT_EQ(w.log().back().host.substr(0, 10), "127.0.0.2:");
  EXPECT_FALSE(w.log().back().header("Authorization"));
}

TEST_F(GoogleDrive, TheCacheSparesLookupsForThirtySeconds) {
  const std::string a = w.drive.add_folder(FakeGoogleDrive::kRoot, "a");
  const std::string x = w.drive.add_folder(a, "x");
  w.drive.add_file(w.drive.add_folder(x, "y"), "z", "zz");

  std::size_t before = w.requests();
  ASSERT_TRUE(s.stat("/a/x/y").ok());
  EXPECT_EQ(w.requests() - before, 3u);  // one lookup per segment
  before = w.requests();
  w.clock.advance(std::chrono::milliseconds(29'999));
  ASSERT_TRUE(s.stat("/a/x/y").ok());
  EXPECT_EQ(w.requests(), before);
  w.clock.advance(std::chrono::milliseconds(1));  // 30 s: every entry is stale
  ASSERT_TRUE(s.stat("/a/x/y").ok());
  EXPECT_EQ(w.requests() - before, 3u);

  // A listing fills the cache for every child.
  ASSERT_TRUE(s.list("/a/x/y").ok());
  before = w.requests();
  EXPECT_EQ(s.stat("/a/x/y/z").value_or({}).size, 2u);
  EXPECT_EQ(read_text(s, "/a/x/y/z"), "zz");
  EXPECT_EQ(w.requests() - before, 1u);  // the download alone

  // A rename drops what was known below both names.
  ASSERT_TRUE(s.stat("/b").ok() == false);  // b is looked up (and not found) before it exists
  ASSERT_TRUE(s.rename("/a", "/b").ok());
  before = w.requests();
  EXPECT_EQ(outcome(s.stat("/a/x/y")), "NotFound: 없는 파일입니다");
  EXPECT_EQ(w.requests() - before, 1u);  // "a" again, not found
  before = w.requests();
  ASSERT_TRUE(s.stat("/b/x/y/z").ok());
  EXPECT_EQ(w.requests() - before, 4u);
}

TEST_F(GoogleDrive, DuplicateNamesAndNamesNoPathCanName) {
  const std::string docs = w.drive.add_folder(FakeGoogleDrive::kRoot, "docs");
  w.drive.add_file(docs, "twin", "first");
  w.drive.add_file(docs, "twin", "second!");
  // A lookup takes the first of the reply; a listing shows both and the cache keeps the later one.
  EXPECT_EQ(s.stat("/docs/twin").value_or({}).size, 5u);
  w.clock.advance(std::chrono::seconds(31));
  EXPECT_EQ(names(s.list("/docs")), "twin:5,twin:7");
  EXPECT_EQ(s.stat("/docs/twin").value_or({}).size, 7u);

  // An item named "a/b" in the top folder is listed but takes no cache key: stat, read, delete and
  // rename of "/a/b" act on b in folder a.
  const std::string a = w.drive.add_folder(FakeGoogleDrive::kRoot, "a");
  w.drive.add_file(a, "b", "inner");
  const std::string slashed = w.drive.add_file(FakeGoogleDrive::kRoot, "a/b", "slashed name");
  for (const char* odd : {"", ".", ".."}) w.drive.add_file(FakeGoogleDrive::kRoot, odd, "odd");
  EXPECT_EQ(names(s.list("/")), "docs/,a/,a/b:12,:3,.:3,..:3");
  EXPECT_EQ(s.stat("/a/b").value_or({}).size, 5u);
  EXPECT_EQ(read_text(s, "/a/b"), "inner");
  ASSERT_TRUE(s.rename("/a/b", "/a/c").ok());
  EXPECT_EQ(w.drive.find("a/c")->content->size(), 5u);
  ASSERT_TRUE(s.remove("/a/c").ok());
  EXPECT_FALSE(w.drive.item(slashed)->trashed);
  EXPECT_EQ(names(s.list("/a")), "");
}

TEST_F(GoogleDrive, WritesCreateOnlyWhereThePathIsFree) {
  const std::string docs = w.drive.add_folder(FakeGoogleDrive::kRoot, "docs");
  w.drive.add_file(docs, "kept.txt", "old");
  const std::string folder = w.drive.add_folder(docs, "name");

  // A folder of that name: a file of the same name goes beside it.
  drive::StringReader beside("file");
  ASSERT_TRUE(s.write("/docs/name", beside, 4).ok());
  EXPECT_EQ(names(s.list("/docs")), "kept.txt:3,name/,name:4");

  // A lookup that fails in any other way than NotFound is the result: no second item.
  struct Fault {
    int status;
    std::string expected;
  } faults[] = {{500, "Io: 클라우드 오류 500 Backend Error"},
                {429, "Io: 클라우드 오류 429 Rate Limit Exceeded"},
                {403, "PermissionDenied: 클라우드가 거절했습니다 (403 Rate Limit Exceeded)"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.status);
    w.clock.advance(std::chrono::seconds(31));
    fakes::FakeFault fault;
    fault.method = "GET";
    fault.path_prefix = "/drive/v3/files";
    fault.query_part = "kept.txt";
    fault.response = fakes::FakeResponse::json(
        f.status, fakes::google_error_body(f.status, f.status == 500 ? "backendError" : "rateLimitExceeded",
                                           f.status == 500 ? "Backend Error" : "Rate Limit Exceeded"));
    w.drive.http().script(fault);
    drive::StringReader again("new");
    EXPECT_EQ(outcome(s.write("/docs/kept.txt", again, 3)), f.expected);
  }
  // A refresh that fails during the lookup, too.
  w.clock.advance(std::chrono::seconds(31));
  w.oauth.expire_access_tokens();
  w.oauth.refuse_refresh(1);
  drive::StringReader refused("new");
  EXPECT_EQ(outcome(s.write("/docs/kept.txt", refused, 3)),
            "PermissionDenied: 로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요");
  EXPECT_EQ(w.drive.children(docs).size(), 3u);
  EXPECT_EQ(w.drive.log().count("", "/upload/"), 2u);  // only the file beside the folder was uploaded

  // A source shorter than announced fails the upload; the old content stays.
  drive::StringReader shorter("ab");
  EXPECT_EQ(outcome(s.write("/docs/kept.txt", shorter, 5)).substr(0, 14), "UnexpectedEof:");
  EXPECT_EQ(read_text(s, "/docs/kept.txt"), "old");
}

TEST_F(GoogleDrive, ListingsPagesAndErrors) {
  const std::string many = w.drive.add_folder(FakeGoogleDrive::kRoot, "many");
  for (int i = 0; i < 1500; ++i) w.drive.add_file(many, "f" + std::to_string(i), "");
  auto entries = s.list("/many");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 1500u);
  EXPECT_EQ((*entries)[1499].name, "f1499");
  EXPECT_EQ(w.drive.log().count("GET", "/drive/v3/files"), 3u);  // the lookup and two pages

  // A page without "files" adds nothing and the listing follows its token; an empty token ends it.
  fakes::FakeFault no_files;
  no_files.path_prefix = "/drive/v3/files";
  no_files.query_part = "pageSize=1000";
  no_files.response = fakes::FakeResponse::json(200, R"({"nextPageToken":"page-1000"})");
  w.drive.http().script(no_files);
  EXPECT_EQ(s.list("/many").value_or({}).size(), 500u);
  fakes::FakeFault empty_token = no_files;
  empty_token.response = fakes::FakeResponse::json(200, R"({"nextPageToken":"","files":[{"name":"only"}]})");
  w.drive.http().script(empty_token);
  EXPECT_EQ(names(s.list("/many")), "only:0");
  fakes::FakeFault broken = no_files;
  broken.response = fakes::FakeResponse::json(200, "<html>");
  w.drive.http().script(broken);
  EXPECT_EQ(outcome(s.list("/many")).substr(0, 12), "InvalidData:");

  EXPECT_EQ(outcome(s.mkdir("/nowhere/new")), "NotFound: 없는 파일입니다");
  EXPECT_EQ(outcome(s.mkdir("/many")), "AlreadyExists: 이미 있습니다");
  EXPECT_EQ(outcome(s.remove("/")), "PermissionDenied: 맨 위 폴더는 지울 수 없습니다");
  EXPECT_EQ(outcome(s.copy("/many", "/copy")), "Unsupported: 이 저장소는 직접 복사하지 못합니다");
  drive::StringReader top("x");
  EXPECT_EQ(outcome(s.write("/", top, 1)), "PermissionDenied: 맨 위 폴더는 바꿀 수 없습니다");
}

TEST(GoogleQuota, FromTheStorageQuota) {
  struct Case {
    std::optional<std::string> limit, usage;
    std::optional<drive::Quota> expected;
  } cases[] = {
      {std::nullopt, "5", std::nullopt},
      {"100", "150", drive::Quota{0, 100}},
      {"100", "40", drive::Quota{60, 100}},
      {"100", "x", drive::Quota{100, 100}},
      {"1e3", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.value_or("none"));
    fakes::FakeOAuthServer oauth;
    fakes::FakeGoogleDriveOptions options;
    options.quota_limit = c.limit;
    options.quota_usage = c.usage;
    FakeGoogleDrive fake(oauth, options);
    drive::CloudProvider p = drive::google_provider();
    p.client_id = oauth.options().client_id;
    p.token_url = oauth.token_url();
    auto tokens = std::make_shared<drive::TokenSource>(p, oauth.options().client_secret, oauth.add_refresh_token(), nullptr);
    drive::GoogleDriveOptions o;
    o.api_origin = fake.origin();
    drive::GoogleDriveStorage s(tokens, o);
    EXPECT_EQ(s.quota(), c.expected);
    EXPECT_EQ(fake.log().entries().back().query, "fields=storageQuota");
  }
}

}  // namespace
}  // namespace drive_test
