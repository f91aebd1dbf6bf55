// A stand-in OAuth 2.0 provider: its authorize endpoint (a browser that consents at once) and its
// token endpoint with the authorization-code grant (PKCE S256 and the redirect_uri checked) and the
// refresh grant (the refresh token may rotate, or be refused with invalid_grant). Access tokens it
// issues stop working after a set time on its clock and are then refused by the storage fakes with
// 401. Every token request is recorded, also whether a client_secret came with it.
//
// The defaults are Google-shaped (a confidential client whose secret must be sent); a public client
// (Microsoft) refuses a sent secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "fakes/cloud/fake_http_server.h"

namespace fakes {

struct FakeOAuthOptions {
  std::string client_id = "fake-client-id";
  // The secret a confidential client must send; empty: a public client, and a sent secret is refused.
  std::string client_secret = "fake-client-secret";
  std::string token_path = "/token";
  std::string authorize_path = "/auth";
  // How long an access token works, on the fake's clock.
  std::chrono::seconds access_lifetime{3600};
  // The expires_in of the answers (default: the lifetime in seconds); a JSON text, written as is,
  // so that tests can send -5, 1.5 or leave it out ("").
  std::optional<std::string> expires_in_json;
  core::Clock* clock = nullptr;  // nullptr: the system clock
};

// One request to the token endpoint as the fake read it.
struct TokenRequestRecord {
  std::string grant_type;
  std::vector<std::string> field_names;  // in the order sent
  bool client_secret_sent = false;
  int status = 0;
};

class FakeOAuthServer {
 public:
  explicit FakeOAuthServer(FakeOAuthOptions options = {});

  std::string origin() const { return http_.origin(); }
  std::string token_url() const { return origin() + options_.token_path; }
  std::string authorize_url() const { return origin() + options_.authorize_path; }
  const FakeOAuthOptions& options() const { return options_; }
  RequestLog& log() { return http_.log(); }
  FakeHttpServer& http() { return http_; }

  // A code that the authorization-code grant takes once, with the verifier whose S256 challenge is
  // given and the same redirect_uri.
  std::string issue_code(const std::string& code_challenge, const std::string& redirect_uri);
  // A new refresh token the refresh grant takes.
  std::string add_refresh_token();
  // A refresh hands out a new refresh token (and the old one stops working).
  void set_rotate_refresh_tokens(bool on);
  // The next `times` refresh grants are answered 400 invalid_grant.
  void refuse_refresh(int times);
  // Every access token issued so far stops working.
  void expire_access_tokens();
  bool valid_access_token(const std::string& token) const;
  std::vector<TokenRequestRecord> token_requests() const;
  std::size_t refresh_count() const;

 private:
  struct Code {
    std::string challenge, redirect_uri;
  };
  FakeResponse handle(FakeRequest& request);
  FakeResponse token(FakeRequest& request);
  FakeResponse authorize(const FakeRequest& request);
  FakeResponse issue_tokens(bool with_refresh, const std::string& refresh_token);  // mu_ held

  const FakeOAuthOptions options_;
  core::Clock& clock_;
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::map<std::string, Code> codes_;
  std::map<std::string, bool> refresh_tokens_;  // token -> still valid
  std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;  // token -> end
  std::vector<TokenRequestRecord> token_requests_;
  bool rotate_ = false;
  int refuse_refresh_ = 0;
  FakeHttpServer http_;  // last: its threads use the members above
};

// The body of a Google API error ({"error":{"code":..,"message":..,"errors":[{"reason":..}],"status":..}}).
std::string google_error_body(int code, const std::string& reason, const std::string& message);
// base64url without padding of SHA-256 of the verifier: the S256 challenge.
std::string s256_challenge(const std::string& verifier);

}  // namespace fakes
