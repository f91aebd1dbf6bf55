// Token requests against the stand-in OAuth provider and the stand-in server's Google token relay.
#include "drive/oauth_exchange.h"

#include <gtest/gtest.h>

#include "fakes/cloud/fake_http_server.h"
#include "fakes/cloud/fake_oauth_server.h"
#include "fakes/devserver/dev_server.h"
#include "settings/config_store.h"
#include "support/outcome_text.h"
#include "support/temp_env.h"

namespace drive {
namespace {

using core::ErrorKind;

constexpr const char* kSignInAgain = "로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요";
constexpr const char* kNeedsSession = "Quillmere에 로그인해야 Google Drive를 연결할 수 있습니다";
constexpr const char* kRelayMissingShort = "Quillmere 서버가 아직 Google 연결을 지원하지 않습니다 (서버 업데이트 필요)";
constexpr const char* kRelayUnconfigured =
    "Quillmere 서버에 Google 연결 설정(데스크톱 Client secret)이 아직 없습니다. 관리자에게 알려 주세요";
constexpr const char* kCheckUnconfigured =
    "Quillmere 서버에 Google 연결 설정(데스크톱 Client secret)이 아직 없습니다. 이 PC의 "
    "%ProgramData%\\Quillmere\\google-desktop-secret 파일로도 됩니다";

CloudProvider provider_at(const std::string& id, const fakes::FakeOAuthServer& oauth) {
  CloudProvider p = id == "google" ? google_provider() : microsoft_provider();
  p.client_id = oauth.options().client_id;
  p.token_url = oauth.token_url();
  return p;
}

FormPairs refresh_grant(const std::string& token) { return {{"grant_type", "refresh_token"}, {"refresh_token", token}}; }

// "KIND: text" of an error, or "tokens ACCESS REFRESH EXPIRES".
std::string outcome(const core::Result<OAuthTokens>& r) {
  if (!r) return test_support::outcome(r);
  return "tokens " + r->access_token + " " + r->refresh_token + " " + std::to_string(r->expires_in);
}

class OAuthExchange : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};

  void sign_in(const std::string& server_url, const std::string& session_id) {
    settings::Config config = settings::load_config();
    config.server_url = server_url;
    config.session_id = session_id;
    settings::save_config(config);
  }
};

TEST_F(OAuthExchange, DirectRequestsAskTheProviderOnly) {
  fakes::FakeOAuthServer google;
  fakes::DevServer server({});
  sign_in(server.url(), server.add_account("a@example.com", "pw", "A").session_id);
  const CloudProvider g = provider_at("google", google);
  const std::string secret = google.options().client_secret;

  // A refresh with the secret found on this computer: the server is never asked.
  EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(google.add_refresh_token()), secret)).substr(0, 14),
            "tokens access-");
  // The code grant: the S256 challenge and the redirect address are checked.
  const std::string verifier = "verifier-0123456789-0123456789-0123456789-abc";
  const std::string code = google.issue_code(fakes::s256_challenge(verifier), "http://localhost:53682/");
  const FormPairs grant{{"grant_type", "authorization_code"},
                        {"code", code},
                        {"code_verifier", verifier},
                        {"redirect_uri", "http://localhost:53682/"}};
  auto tokens = oauth_exchange_code(g, grant, secret);
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  EXPECT_TRUE(tokens->refresh_token.starts_with("refresh-"));
  EXPECT_EQ(tokens->expires_in, 3600u);
  EXPECT_EQ(outcome(oauth_exchange_code(g, grant, secret)), std::string("PermissionDenied: ") + kSignInAgain);

  auto requests = google.token_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].field_names, (std::vector<std::string>{"client_id", "grant_type", "refresh_token", "client_secret"}));
  EXPECT_EQ(requests[1].field_names,
            (std::vector<std::string>{"client_id", "grant_type", "code", "code_verifier", "redirect_uri", "client_secret"}));
  EXPECT_TRUE(server.requests().empty());

  // Microsoft is a public client: it never sends a secret, and one given fails before any request.
  fakes::FakeOAuthOptions public_client;
  public_client.client_secret.clear();
  fakes::FakeOAuthServer microsoft(public_client);
  const CloudProvider m = provider_at("microsoft", microsoft);
  EXPECT_EQ(outcome(oauth_exchange_code(m, refresh_grant(microsoft.add_refresh_token()), "a-secret")),
            "InvalidInput: Microsoft 데스크톱 로그인에는 Client secret을 쓰지 않습니다");
  EXPECT_TRUE(microsoft.token_requests().empty());
  EXPECT_TRUE(oauth_exchange_code(m, refresh_grant(microsoft.add_refresh_token()), "").ok());
  ASSERT_EQ(microsoft.token_requests().size(), 1u);
  EXPECT_FALSE(microsoft.token_requests()[0].client_secret_sent);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OAuthExchange, AnswersOfTheTokenEndpoint) {
  fakes::FakeResponse next;
  fakes::FakeHttpServer endpoint([&](fakes::FakeRequest&) { return next; });
  CloudProvider p = google_provider();
  p.token_url = endpoint.origin() + "/token";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":30})", "tokens a r 30"},
      {200, R"({"access_token":"a"})", "tokens a  3600"},
      {200, R"({"access_token":"a","expires_in":-5})", "tokens a  3600"},
      {200, R"({"access_token":"a","expires_in":1.5})", "tokens a  3600"},
      {200, R"({"access_token":"a","expires_in":"100","refresh_token":7})", "tokens a  3600"},
      {200, R"({"access_token":"a","expires_in":0})", "tokens a  0"},
      {200, R"({"expires_in":3600})", "Io: 토큰 요청 실패 200  "},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", std::string("PermissionDenied: ") + kSignInAgain},
      {401, "{\"error\":\"invalid_client\",\"error_description\":\"The OAuth client was not found.\\r\\nsee docs\"}",
       "Io: 앱 등록 정보가 맞지 않습니다 (The OAuth client was not found.)"},
      {400, R"({"error":"unauthorized_client"})", "Io: 앱 등록 정보가 맞지 않습니다 ()"},
      {400, R"({"error":"invalid_request","error_description":"client_secret is missing."})",
       "Io: Google 연결 설정(데스크톱 Client secret)이 서버에 없습니다. 관리자에게 알려 주세요"},
      {400, "{\"error\":\"odd\",\"error_description\":\"line one\\nline two\"}", "Io: 토큰 요청 실패 400 odd line one"},
      {502, "<html><body>Bad Gateway</body></html>", "Io: 토큰 요청 실패 502  "},
      {200, "<html>ok</html>", "Io: 토큰 요청 실패 200  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    next = fakes::FakeResponse::json(c.status, c.body);
    EXPECT_EQ(outcome(oauth_exchange_code(p, refresh_grant("r0"), "secret")), c.expected);
  }
  p.token_url = fakes::closed_loopback_url() + "/token";
  EXPECT_EQ(outcome(oauth_exchange_code(p, refresh_grant("r0"), "secret")),
            "Io: 로그인 서버에 연결하지 못했습니다 (Connection Failed)");
}

TEST_F(OAuthExchange, TheRelayAndItsPreCheck) {
  fakes::FakeOAuthServer google;
  fakes::DevServer server({});
  const std::string session = server.add_account("a@example.com", "pw", "A").session_id;
  const CloudProvider g = provider_at("google", google);
  const std::string refresh = google.add_refresh_token();

  // No session in the settings: neither the relay nor its pre-check is tried.
  EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(refresh), "")), std::string("PermissionDenied: ") + kNeedsSession);
  EXPECT_EQ(check_google_token_relay(), kNeedsSession);
  EXPECT_TRUE(server.requests().empty());

  // A server address ending in several '/' still gives one before "v2".
  EXPECT_EQ(token_relay_url("http://127.0.0.1:5/api///"), "http://127.0.0.1:5/api/v2/oauth/google/token");
  sign_in(server.url() + "///", session);
  EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(refresh), "")),
            std::string("Io: ") + kRelayUnconfigured);  // the relay has no secret yet
  server.set_google_relay({google.token_url(), google.options().client_id, google.options().client_secret});
  EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(refresh), "")).substr(0, 14), "tokens access-");
  auto relayed = server.requests().back();
  EXPECT_EQ(relayed.target, "/v2/oauth/google/token");
  EXPECT_EQ(relayed.header("Authorization"), "Bearer " + session);
  EXPECT_EQ(relayed.body, R"({"grant_type":"refresh_token","refresh_token":")" + refresh + "\"}");
  EXPECT_TRUE(google.token_requests().back().client_secret_sent);  // added by the relay
  // The pre-check's empty refresh token is refused by the provider, which lets the sign-in go on.
  EXPECT_EQ(check_google_token_relay(), std::nullopt);
  EXPECT_EQ(server.requests().back().body, R"({"grant_type":"refresh_token","refresh_token":""})");

  struct Case {
    int status;
    std::string body;
    std::string exchange;
    std::optional<std::string> check;
  } cases[] = {
      {404, R"({"error":"not_found"})", std::string("Io: ") + kRelayMissingShort,
       "Quillmere 서버(" + server.url() +
           ")가 아직 Google 연결을 지원하지 않습니다. 운영 서버 업데이트(install-k3s.sh)가 필요하거나, 이 PC의 "
           "%ProgramData%\\Quillmere\\google-desktop-secret 파일에 데스크톱 Client secret 한 줄을 넣으면 바로 됩니다"},
      {503, R"({"error":"GOOGLE_NOT_CONFIGURED"})", std::string("Io: ") + kRelayUnconfigured, kCheckUnconfigured},
      // Only in the text: the pre-check stops, the exchange has no special text for it.
      {503, R"({"error":"unavailable","detail":"GOOGLE_NOT_CONFIGURED"})", "Io: 토큰 요청 실패 503 unavailable ",
       kCheckUnconfigured},
      {401, R"({"error":"INVALID_SESSION"})", "Io: 토큰 요청 실패 401 INVALID_SESSION ",
       "Quillmere 로그인이 만료되었습니다. 다시 로그인하세요"},
      {401, R"({"error":"unauthorized"})", "Io: 토큰 요청 실패 401 unauthorized ", std::nullopt},
      {500, "oops", "Io: 토큰 요청 실패 500  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fakes::DevFault answer;
    answer.status = c.status;
    answer.body = c.body;
    answer.times = 2;
    server.script("/v2/oauth/google/token", answer);
    EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(refresh), "")), c.exchange);
    EXPECT_EQ(check_google_token_relay(), c.check);
  }

  // The relay's own answer to an unknown session, and a relay that does not answer.
  sign_in(server.url(), "no-such-session");
  EXPECT_EQ(check_google_token_relay(), "Quillmere 로그인이 만료되었습니다. 다시 로그인하세요");
  sign_in(fakes::closed_loopback_url(), session);
  EXPECT_EQ(outcome(oauth_exchange_code(g, refresh_grant(refresh), "")),
            "Io: Quillmere 서버에 연결하지 못했습니다 (Connection Failed)");
  EXPECT_EQ(check_google_token_relay(), "Quillmere 서버에 연결하지 못했습니다 (Connection Failed)");
}

}  // namespace
}  // namespace drive
