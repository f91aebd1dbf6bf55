// TokenSource, requests with the bearer token and the errors of refused requests, against the
// stand-in OAuth provider and small scripted API servers.
#include "drive/cloud_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/cloud/fake_http_server.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "support/outcome_text.h"
#include "fakes/devserver/raw_http_server.h"

namespace drive {
namespace {

using core::ErrorKind;
using fakes::FakeResponse;

using test_support::outcome;

fakes::FakeOAuthOptions options_on(core::Clock& clock) {
  fakes::FakeOAuthOptions o;
  o.clock = &clock;
  return o;
}

class CloudRequests : public ::testing::Test {
 protected:
  core::FakeClock clock;
  fakes::FakeOAuthServer oauth{options_on(clock)};
  std::vector<std::string> sunk;
  std::mutex sunk_mu;

  std::shared_ptr<TokenSource> source(const std::string& refresh_token) {
    CloudProvider p = google_provider();
    p.client_id = oauth.options().client_id;
    p.token_url = oauth.token_url();
    return std::make_shared<TokenSource>(
        p, oauth.options().client_secret, refresh_token,
        [this](const std::string& t) {
          std::lock_guard lock(sunk_mu);
          sunk.push_back(t);
        },
        clock);
  }
  // A source whose access slot holds a token the provider took, valid for `lifetime` seconds.
  std::shared_ptr<TokenSource> signed_in(std::uint64_t lifetime = 3600) {
    auto s = source(oauth.add_refresh_token());
    auto first = oauth_refresh(*s, true);
    EXPECT_TRUE(first.ok());
    store_access_token(*s, {first.value_or(""), "", lifetime});
    return s;
  }
};

TEST_F(CloudRequests, TheAccessTokenLivesUntilSixtySecondsBeforeItsEnd) {
  auto s = signed_in();
  const std::size_t refreshes = oauth.refresh_count();
  const std::string first = oauth_refresh(*s, false).value_or("");
  clock.advance(std::chrono::seconds(3539));
  EXPECT_EQ(oauth_refresh(*s, false).value_or(""), first);
  EXPECT_EQ(oauth.refresh_count(), refreshes);
  clock.advance(std::chrono::seconds(1));
  const std::string second = oauth_refresh(*s, false).value_or("");
  EXPECT_NE(second, first);
  EXPECT_EQ(oauth.refresh_count(), refreshes + 1);

  // A lifetime of 60 s or less is due at once.
  store_access_token(*s, {"short", "", 60});
  EXPECT_NE(oauth_refresh(*s, false).value_or("short"), "short");
  EXPECT_EQ(oauth.refresh_count(), refreshes + 2);

  // A failed refresh is the result and keeps the stored token.
  store_access_token(*s, {"kept", "", 3600});
  oauth.refuse_refresh(1);
  EXPECT_EQ(outcome(oauth_refresh(*s, true)),
            "PermissionDenied: 로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요");
  EXPECT_EQ(oauth_refresh(*s, false).value_or(""), "kept");
}

TEST_F(CloudRequests, TheSinkHearsOnlyOfNewRefreshTokens) {
  const std::string original = oauth.add_refresh_token();
  auto s = source(original);
  ASSERT_TRUE(oauth_refresh(*s, true).ok());  // no refresh token in the answer
  EXPECT_TRUE(sunk.empty());
  EXPECT_EQ(s->refresh_token(), original);

  oauth.set_rotate_refresh_tokens(true);
  ASSERT_TRUE(oauth_refresh(*s, true).ok());
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_NE(sunk[0], original);
  EXPECT_EQ(s->refresh_token(), sunk[0]);
  ASSERT_TRUE(oauth_refresh(*s, true).ok());  // the rotated one works and rotates again
  EXPECT_EQ(sunk.size(), 2u);

  // An answer carrying the same refresh token again is no news.
  fakes::FakeHttpServer same([&](fakes::FakeRequest&) {
    return FakeResponse::json(200, R"({"access_token":"x","refresh_token":")" + s->refresh_token() + "\"}");
  });
  CloudProvider p = google_provider();
  p.token_url = same.origin() + "/token";
  TokenSource echoed(p, "secret", s->refresh_token(), [&](const std::string& t) { sunk.push_back(t); }, clock);
  ASSERT_EQ(oauth_refresh(echoed, true).value_or(""), "x");
  EXPECT_EQ(sunk.size(), 2u);
}

TEST_F(CloudRequests, OneRetryAfterA401WithAFreshToken) {
  std::atomic<int> unauthorized{0};
  fakes::FakeHttpServer api([&](fakes::FakeRequest& r) {
    if (r.path == "/forbidden") return FakeResponse::json(403, R"({"error":{"message":"no access"}})");
    if (unauthorized > 0) {
      --unauthorized;
      return FakeResponse::json(401, fakes::google_error_body(401, "authError", "Invalid Credentials"));
    }
    return FakeResponse::json(200, r.header("Authorization").value_or(""));
  });
  auto s = signed_in();
  const std::size_t refreshes = oauth.refresh_count();
  api::CloudAgent agent;
  auto send = [&](const std::string& path) {
    return cloud_authorized_request(*s, agent, "POST", api.origin() + path, {{"X-Order", "after"}}, "body bytes");
  };

  unauthorized = 1;
  auto reply = send("/once");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->read_all(100).value_or(""), "Bearer " + oauth_refresh(*s, false).value_or("?"));
  EXPECT_EQ(oauth.refresh_count(), refreshes + 1);

  unauthorized = 2;
  EXPECT_EQ(outcome(send("/twice")), "PermissionDenied: 클라우드가 거절했습니다 (401 Invalid Credentials)");
  EXPECT_EQ(oauth.refresh_count(), refreshes + 2);  // exactly one forced refresh

  EXPECT_EQ(outcome(send("/forbidden")), "PermissionDenied: 클라우드가 거절했습니다 (403 no access)");
  EXPECT_EQ(oauth.refresh_count(), refreshes + 2);  // never retried

  // A refresh that fails on the second attempt is the result, not the 401.
  unauthorized = 1;
  oauth.refuse_refresh(1);
  EXPECT_EQ(outcome(send("/refresh-fails")),
            "PermissionDenied: 로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요");

  auto log = api.log().entries();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) {
    EXPECT_EQ(r.body, "body bytes");  // the same bytes on every attempt
    ASSERT_GE(r.headers.size(), 5u) << r.path;
    EXPECT_EQ(r.headers[3].first, "Authorization");  // after Host, User-Agent, Accept
    EXPECT_EQ(r.headers[4].first, "X-Order");
  }
  EXPECT_EQ(log[1].path, "/once");
  EXPECT_NE(log[0].header("Authorization"), log[1].header("Authorization"));

  auto gone = cloud_authorized_request(*s, agent, "GET", fakes::closed_loopback_url() + "/x?secret=1", {}, std::nullopt);
  EXPECT_EQ(outcome(gone), "Io: 클라우드에 연결하지 못했습니다 (Connection Failed)");
}

TEST_F(CloudRequests, ErrorsOfRefusedRequestsAndJsonReplies) {
  FakeResponse next;
  fakes::FakeHttpServer api([&](fakes::FakeRequest&) { return next; });
  auto s = signed_in();
  api::CloudAgent agent;
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {401, R"({"error":{"message":"m"}})", "PermissionDenied: 클라우드가 거절했습니다 (401 m)"},
      {403, R"({"error":"plain"})", "PermissionDenied: 클라우드가 거절했습니다 (403 plain)"},
      {404, R"({"error":{"message":"File not found"}})", "NotFound: 없는 파일입니다"},
      {409, R"({"error":{"message":"x"}})", "AlreadyExists: x"},
      {412, "", "AlreadyExists: "},
      {507, R"({"error":{"message":"full"}})", "Io: 클라우드 저장 공간이 모자랍니다"},
      {400, R"({"error":"invalid_grant"})", "Io: 클라우드 오류 400 invalid_grant"},
      {400, R"({"error":{"message":7}})", "Io: 클라우드 오류 400 "},
      {429, fakes::google_error_body(429, "rateLimitExceeded", "Rate Limit Exceeded"), "Io: 클라우드 오류 429 Rate Limit Exceeded"},
      {500, "<html>Server Error</html>", "Io: 클라우드 오류 500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    next = FakeResponse::json(c.status, c.body);
    EXPECT_EQ(outcome(cloud_json_request(*s, agent, "GET", api.origin() + "/e", nullptr)), c.expected);
  }

  // JSON requests: compact bodies with sorted keys, Content-Type also without a body; 204 is null.
  next = FakeResponse::json(204, "ignored");
  next.close = true;  // the bytes after a 204 belong to no reply: the connection is not used again
  core::json::Node body = core::json::Node::object({{"name", "n"}, {"mimeType", "m"}});
  body.set("parents", core::json::Node::array({core::json::Node::string("p")}));
  auto null = cloud_json_request(*s, agent, "PATCH", api.origin() + "/j", &body);
  ASSERT_TRUE(null.ok()) << null.error().message;
  EXPECT_TRUE(null->is_null());
  ASSERT_TRUE(cloud_json_request(*s, agent, "GET", api.origin() + "/j", nullptr).ok());
  auto log = api.log().entries();
  EXPECT_EQ(log[log.size() - 2].body, R"({"mimeType":"m","name":"n","parents":["p"]})");
  EXPECT_EQ(log[log.size() - 2].header("Content-Type"), "application/json");
  EXPECT_EQ(log.back().header("Content-Type"), "application/json");
  EXPECT_EQ(log.back().body_length, 0u);

  next = FakeResponse::json(200, "not json");
  EXPECT_EQ(outcome(cloud_json_request(*s, agent, "GET", api.origin() + "/j", nullptr)).substr(0, 13), "InvalidData: ");
  next = FakeResponse::json(200, R"({"a":[1,{"b":null}]})");
  EXPECT_EQ(cloud_json_request(*s, agent, "GET", api.origin() + "/j", nullptr).value_or({}).compact(), R"({"a":[1,{"b":null}]})");
}

TEST_F(CloudRequests, ThreadsMeetingAnExpiredTokenMakeOneTokenRequest) {
  auto s = signed_in();
  fakes::FakeHttpServer api([](fakes::FakeRequest&) { return FakeResponse::json(200, "{}"); });
  api::CloudAgent agent;
  clock.advance(std::chrono::seconds(3600));
  const std::size_t refreshes = oauth.refresh_count();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto reply = cloud_authorized_request(*s, agent, "GET", api.origin() + "/x", {}, std::nullopt);
      ok += reply.ok() && reply->status() == 200;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(oauth.refresh_count(), refreshes + 1);
  EXPECT_EQ(api.log().size(), 8u);
}

TEST(CloudPaths, JoinAndSplit) {
  const std::pair<std::string, std::string> joined[] = {
      {"/a//b/./c/", "a/b/c"}, {"", ""}, {"/", ""}, {"./", ""}, {"/a/../b", ""}, {"a\\b", ""}, {"/문서/x y", "문서/x y"}};
  for (const auto& [path, expected] : joined) EXPECT_EQ(join_cloud_path(path), expected) << path;

  struct Split {
    std::string path, expected;
  } splits[] = {
      {"/a", "ok  a"},
      {"/a/b/c", "ok a/b c"},
      {"a//b/", "ok a b"},
      {"/", "PermissionDenied: 맨 위 폴더는 바꿀 수 없습니다"},
      {"", "PermissionDenied: 맨 위 폴더는 바꿀 수 없습니다"},
      {"/a/..", "PermissionDenied: 허용되지 않는 경로입니다"},
  };
  for (const auto& c : splits) {
    auto r = split_parent_name(c.path);
    EXPECT_EQ(r ? "ok " + r->parent + " " + r->name : outcome(r), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace drive
