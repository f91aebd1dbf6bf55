#include "fakes/cloud/fake_oauth_server.h"

#include "core/base64.h"
#include "core/helpers.h"
#include "core/json.h"
#include "core/sha256.h"

namespace fakes {
namespace {

FakeResponse oauth_error(int status, const std::string& code, const std::string& description) {
  core::json::Writer w;
  w.begin_object();
  w.member("error", code);
  w.member("error_description", description);
  w.end_object();
  return FakeResponse::json(status, w.take());
}

}  // namespace

std::string s256_challenge(const std::string& verifier) {
  const core::Sha256Digest digest = core::sha256(verifier);
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string google_error_body(int code, const std::string& reason, const std::string& message) {
  core::json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.member("message", message);
  w.key("errors");
  w.begin_array();
  w.begin_object();
  w.member("message", message);
  w.member("domain", "global");
  w.member("reason", reason);
  w.end_object();
  w.end_array();
  w.member("status", code == 401 ? "UNAUTHENTICATED" : code == 403 ? "PERMISSION_DENIED" : "FAILED_PRECONDITION");
  w.end_object();
  w.end_object();
  return w.take();
}

FakeOAuthServer::FakeOAuthServer(FakeOAuthOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::system_clock()),
      http_([this](FakeRequest& r) { return handle(r); }) {}

std::string FakeOAuthServer::issue_code(const std::string& code_challenge, const std::string& redirect_uri) {
  std::lock_guard lock(mu_);
  std::string code = "code-" + core::random_id(24);
  codes_[code] = Code{code_challenge, redirect_uri};
  return code;
}

std::string FakeOAuthServer::add_refresh_token() {
  std::lock_guard lock(mu_);
  std::string token = "refresh-" + core::random_id(24);
  refresh_tokens_[token] = true;
  return token;
}

void FakeOAuthServer::set_rotate_refresh_tokens(bool on) {
  std::lock_guard lock(mu_);
  rotate_ = on;
}

void FakeOAuthServer::refuse_refresh(int times) {
  std::lock_guard lock(mu_);
  refuse_refresh_ = times;
}

void FakeOAuthServer::expire_access_tokens() {
  std::lock_guard lock(mu_);
  access_tokens_.clear();
}

bool FakeOAuthServer::valid_access_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = access_tokens_.find(token);
  return it != access_tokens_.end() && clock_.now() < it->second;
}

std::vector<TokenRequestRecord> FakeOAuthServer::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::size_t FakeOAuthServer::refresh_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : token_requests_) n += r.grant_type == "refresh_token";
  return n;
}

FakeResponse FakeOAuthServer::handle(FakeRequest& request) {
  if (request.method == "POST" && request.path == options_.token_path) return token(request);
  if (request.method == "GET" && request.path == options_.authorize_path) return authorize(request);
  return oauth_error(404, "not_found", "no such endpoint");
}

FakeResponse FakeOAuthServer::authorize(const FakeRequest& request) {
  auto client = request.param("client_id");
  auto redirect = request.param("redirect_uri");
  auto challenge = request.param("code_challenge");
  if (client != options_.client_id || !redirect || !challenge || request.param("code_challenge_method") != "S256" ||
      request.param("response_type") != "code")
    return oauth_error(400, "invalid_request", "bad authorize request");
  std::string location = *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") +
                         "code=" + issue_code(*challenge, *redirect);
  if (auto state = request.param("state")) location += "&state=" + *state;
  FakeResponse r;
  r.status = 302;
  r.headers = {{"Location", location}};
  return r;
}

FakeResponse FakeOAuthServer::issue_tokens(bool with_refresh, const std::string& refresh_token) {
  const std::string access = "access-" + core::random_id(32);
  access_tokens_[access] = clock_.now() + options_.access_lifetime;
  std::string body = "{\"access_token\":\"" + access + "\"";
  const std::string expires = options_.expires_in_json.value_or(std::to_string(options_.access_lifetime.count()));
  if (!expires.empty()) body += ",\"expires_in\":" + expires;
  if (with_refresh) body += ",\"refresh_token\":\"" + refresh_token + "\"";
  body += ",\"scope\":\"drive\",\"token_type\":\"Bearer\"}";
  return FakeResponse::json(200, body);
}

FakeResponse FakeOAuthServer::token(FakeRequest& request) {
  const auto body = request.body();
  const auto form = query_params(body.value_or(""));
  TokenRequestRecord record;
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : form) {
    record.field_names.push_back(k);
    fields.emplace(k, v);
    if (k == "client_secret") record.client_secret_sent = true;
  }
  record.grant_type = fields["grant_type"];

  std::lock_guard lock(mu_);
  auto answer = [&]() -> FakeResponse {
    if (fields["client_id"] != options_.client_id) return oauth_error(401, "invalid_client", "The OAuth client was not found.");
    if (options_.client_secret.empty()) {
      if (record.client_secret_sent)
        return oauth_error(400, "invalid_client", "Public clients can't send a client secret.");
    } else if (fields["client_secret"] != options_.client_secret) {
      return oauth_error(401, "invalid_client", "Unauthorized");
    }
    if (record.grant_type == "authorization_code") {
      auto it = codes_.find(fields["code"]);
      if (it == codes_.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
      const Code code = it->second;
      codes_.erase(it);
      if (fields["redirect_uri"] != code.redirect_uri) return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
      if (s256_challenge(fields["code_verifier"]) != code.challenge)
        return oauth_error(400, "invalid_grant", "Invalid code verifier.");
      std::string refresh = "refresh-" + core::random_id(24);
      refresh_tokens_[refresh] = true;
      return issue_tokens(true, refresh);
    }
    if (record.grant_type == "refresh_token") {
      auto it = refresh_tokens_.find(fields["refresh_token"]);
      if (refuse_refresh_ > 0) {
        --refuse_refresh_;
        return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
      }
      if (it == refresh_tokens_.end() || !it->second) return oauth_error(400, "invalid_grant", "Bad Request");
      if (!rotate_) return issue_tokens(false, "");
      it->second = false;
      std::string refresh = "refresh-" + core::random_id(24);
      refresh_tokens_[refresh] = true;
      return issue_tokens(true, refresh);
    }
    return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + record.grant_type);
  };
  FakeResponse response = answer();
  record.status = response.status;
  token_requests_.push_back(std::move(record));
  return response;
}

}  // namespace fakes
