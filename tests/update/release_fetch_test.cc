#include "update/release_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "fakes/devserver/raw_http_server.h"
#include "release_store_fixture.h"
#include "update/installed_state.h"
#include "update/release_paths.h"

namespace update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using update_test::ReleaseStore;

TEST(DistMirrorUrls, EnvironmentAndSettings) {
  test_support::TempDir dir;
  test_support::ScopedEnv pd("ProgramData", (dir.path() / "pd").string());
  test_support::ScopedEnv ad("APPDATA", (dir.path() / "ad").string());
  std::filesystem::create_directories(dir.path() / "ad" / "Quillmere");
  auto set_server_url = [&](const std::string& url) {
    std::ofstream(dir.path() / "ad" / "Quillmere" / "config.json", std::ios::trunc) << R"({"server_url":")" + url + R"("})";
  };
  const std::string cdn = cdn_mirror_url(kReleaseRepository, "main", "p/q");
  const std::string raw = raw_mirror_url(kReleaseRepository, "main", "p/q");
  struct Case {
    std::optional<std::string> base, server;
    std::string settings;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"http://s/store///", std::nullopt, "", {"http://s/store/p/q"}},
      {" http://s", std::nullopt, "", {" http://s/p/q"}},
      {"/", "ftp://srv", "", {cdn, raw}},
      {"", "ftp://srv", "", {cdn, raw}},
      {std::nullopt, " https://srv:1/ ", "", {cdn, raw, "https://srv:1/dist/p/q"}},
      {std::nullopt, "   ", "http://cfg/", {cdn, raw, "http://cfg/dist/p/q"}},
      {std::nullopt, "ftp://srv", "http://cfg", {cdn, raw}},
      {std::nullopt, "HTTPS://srv", "", {cdn, raw}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("(unset)") + " | " + c.server.value_or("(unset)") + " | " + c.settings);
    test_support::ScopedEnv base("QUILLMERE_DIST_BASE", c.base);
    test_support::ScopedEnv server("QUILLMERE_DIST_SERVER", c.server);
    set_server_url(c.settings);
    EXPECT_EQ(dist_mirror_urls("main", "p/q"), c.urls);
  }
}

TEST(HttpGetCapped, CapsStatusesAndTransportFailures) {
  fakes::RawHttpServer http([](const fakes::RawRequest& r) {
    if (r.path() == "/missing") return fakes::RawResponse::json(404, "{}");
    fakes::RawResponse res;
    res.body = "0123456789";
    return res;
  });
  api::HttpAgent agent(release_store_settings());
  EXPECT_EQ(*http_get_capped(agent, http.url() + "/x", 5), "01234");
  EXPECT_EQ(*http_get_capped(agent, http.url() + "/x", 10), "0123456789");
  EXPECT_EQ(*http_get_capped(agent, http.url() + "/x", UINT64_MAX), "0123456789");
  EXPECT_EQ(*http_get_capped(agent, http.url() + "/x", 0), "");
  EXPECT_EQ(http_get_capped(agent, http.url() + "/missing", 100).error().message, "HTTP 404");
  EXPECT_EQ(http_get_capped(agent, fakes::closed_loopback_url() + "/x", 100).error().message, "Connection Failed");
}

// A slow link: a chunk that keeps arriving takes as long as it needs (here 12 s, past the old
// 10 s for a whole request), while a transfer that falls silent ends (libcurl tells silence from
// its speed over the last seconds: about 15 s after the last byte, long before the server's 60 s
// pause ends and the reply would be whole); a mirror may send the request on to another host.
TEST(HttpGetCapped, SlowTransfersSilenceAndMirrorRedirects) {
  fakes::RawHttpServer mirror([](const fakes::RawRequest&) {
    fakes::RawResponse res;
    res.body = "from the mirror";
    return res;
  });
  fakes::RawHttpServer http([&](const fakes::RawRequest& r) {
    fakes::RawResponse res;
    if (r.path() == "/moved") {
      res.status = 302;
      res.headers = {{"Location", mirror.url() + "/chunk"}};
      return res;
    }
    res.body = std::string(12 * 1024, 'c');
    if (r.path() == "/silent") {
      res.drip = std::chrono::seconds(60);  // half, then 60 s of silence
      res.drip_pieces = 2;
    } else {
      res.drip = std::chrono::seconds(1);
      res.drip_pieces = 13;  // a second between pieces, 12 s in all
    }
    return res;
  });
  api::HttpAgent agent(release_store_settings());
  auto slow = http_get_capped(agent, http.url() + "/slow", UINT64_MAX);
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  EXPECT_EQ(slow->size(), 12u * 1024);
  EXPECT_EQ(*http_get_capped(agent, http.url() + "/moved", 100), "from the mirror");
  EXPECT_FALSE(http_get_capped(agent, http.url() + "/silent", UINT64_MAX).ok());
}

TEST_F(ReleaseStore, FetchVerifiedChecksLengthAndHash) {
  std::filesystem::create_directories(store);
  std::ofstream(store / "f.bin") << "0123456789";
  const std::string hash = core::sha256_hex("0123456789");
  api::HttpAgent agent(release_store_settings());
  EXPECT_EQ(*fetch_verified(agent, "main", "f.bin", 10, hash), "0123456789");
  const std::string url = server.url() + "/dist/f.bin";
  struct Case {
    std::uint64_t size;
    std::string hash;
    std::string message;
  };
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {9, hash, url + ": 길이나 SHA-256이 맞지 않습니다"},
      {11, hash, url + ": 길이나 SHA-256이 맞지 않습니다"},
      {10, upper, url + ": 길이나 SHA-256이 맞지 않습니다"},
      {UINT64_MAX, hash, url + ": 길이나 SHA-256이 맞지 않습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = fetch_verified(agent, "main", "f.bin", c.size, c.hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (UpdateError{kDownloadFailed, c.message}));
  }
  EXPECT_EQ(fetch_verified(agent, "main", "nope.bin", 1, hash).error().message,
            server.url() + "/dist/nope.bin: HTTP 404");
}

TEST(FetchVerified, OnlyTheLastMirrorIsNamed) {
  // Without a base: the two public mirrors (closed in test builds), then the server mirror.
  test_support::ScopedEnv base("QUILLMERE_DIST_BASE", std::nullopt);
  fakes::RawHttpServer http([](const fakes::RawRequest&) { return fakes::RawResponse::json(500, "{}"); });
  test_support::ScopedEnv server("QUILLMERE_DIST_SERVER", http.url());
  api::HttpAgent agent(release_store_settings());
  auto r = fetch_verified(agent, "c0", "m.json", 1, "h");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (UpdateError{kDownloadFailed, http.url() + "/dist/m.json: HTTP 500"}));
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST(FetchSignedChannel, NotesOfEveryMirror) {
  test_support::ScopedEnv base("QUILLMERE_DIST_BASE", std::nullopt);
  std::string reply = "not json";
  int status = 200;
  fakes::RawHttpServer http([&](const fakes::RawRequest&) {
    fakes::RawResponse res;
    res.status = status;
    res.body = reply;
    return res;
  });
  test_support::ScopedEnv server("QUILLMERE_DIST_SERVER", http.url());
  const auto urls = dist_mirror_urls("main", kChannelDocumentPath);
  ASSERT_EQ(urls.size(), 3u);

  auto fetched = fetch_signed_channel();
  ASSERT_TRUE(std::holds_alternative<ChannelRejected>(fetched));
  const UpdateError& e = std::get<ChannelRejected>(fetched).error;
  EXPECT_EQ(e.code, kIntegrity);
  EXPECT_THAT(e.message, ::testing::StartsWith(urls[0] + ": Connection Failed / " + urls[1] + ": Connection Failed / " +
                                               urls[2] + ": expected ident at line 1 column 2"));

  // A document past 1 MiB is cut and cannot be read.
  reply = "{\"x\":\"" + std::string(kChannelDocumentCap, 'a') + "\"}";
  fetched = fetch_signed_channel();
  ASSERT_TRUE(std::holds_alternative<ChannelRejected>(fetched));
  EXPECT_THAT(std::get<ChannelRejected>(fetched).error.message, HasSubstr("EOF while parsing"));

  // An error status delivers no body.
  status = 404;
  fetched = fetch_signed_channel();
  ASSERT_TRUE(std::holds_alternative<ChannelUnreachable>(fetched));
  EXPECT_EQ(std::get<ChannelUnreachable>(fetched).notes, urls[0] + ": Connection Failed / " + urls[1] +
                                                             ": Connection Failed / " + urls[2] + ": HTTP 404");
}

TEST_F(ReleaseStore, CheckAvailableAgainstTheInstalledState) {
  auto p = publish({{"a.txt", "a"}}, 5, "1.0.5");
  auto state_with = [&](std::uint64_t seq, const std::string& package) {
    InstalledState s;
    s.seq = seq;
    s.package_sha256 = package;
    std::filesystem::create_directories(target);
    std::ofstream(target / kInstalledStateFile, std::ios::trunc) << installed_state_json(s);
  };
  auto check = [&]() -> std::string {
    auto r = dist_check_available(target);
    if (!r) return "error " + std::to_string(r.error().code);
    return r->value_or("nothing");
  };
  EXPECT_EQ(check(), "1.0.5");  // no state
  state_with(4, p.channel.package_sha256);
  EXPECT_EQ(check(), "nothing");  // same package, higher seq in the store
  state_with(5, "other");
  EXPECT_EQ(check(), "1.0.5");
  state_with(6, "other");
  EXPECT_EQ(check(), "nothing");

  // A changed field breaks the signature: the channel is rejected.
  auto doc = platform::read_file(store / kChannelDocumentPath).value();
  doc.replace(doc.find("1.0.5"), 5, "1.0.6");
  std::ofstream(store / kChannelDocumentPath, std::ios::trunc) << doc;
  EXPECT_EQ(check(), "error -1204");
  std::filesystem::remove(store / kChannelDocumentPath);
  EXPECT_EQ(check(), "error -1206");
}

}  // namespace
}  // namespace update
