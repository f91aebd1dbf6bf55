#include "drive/oauth_exchange.h"

#include <chrono>

#include "api/cloud_http.h"
#include "core/helpers.h"
#include "drive/webdav_text.h"
#include "settings/config_store.h"

namespace drive {
namespace {

using std::chrono::seconds;

// Token answers and error pages are small; a longer body is not read as one.
constexpr std::size_t kTokenBodyCap = 1u << 20;

using core::fill_placeholders;

// The answer body as JSON; null when it is not JSON or cannot be read.
core::json::Node body_json(api::CloudReply& reply) {
  auto text = reply.read_all(kTokenBodyCap);
  if (!text) return {};
  auto node = core::json::parse_node(*text);
  return node ? std::move(*node) : core::json::Node();
}

std::string form_body(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(key, false) + "=" + percent_encode(value, false);
  }
  return out;
}

// The tokens of a 200 answer with a string "access_token".
std::optional<OAuthTokens> tokens_of(const core::json::Node& body) {
  const std::string* access = body.text_at({"access_token"});
  if (access == nullptr) return std::nullopt;
  OAuthTokens tokens;
  tokens.access_token = *access;
  if (const std::string* refresh = body.text_at({"refresh_token"})) tokens.refresh_token = *refresh;
  const core::json::Node* expires = body.get("expires_in");
  const core::json::Number* n = expires ? expires->as_number() : nullptr;
  if (n && !n->is_float && n->fits_u64 && (!n->negative || n->magnitude == 0)) tokens.expires_in = n->magnitude;
  return tokens;
}

core::Result<OAuthTokens> direct_exchange(const CloudProvider& provider, const FormPairs& pairs,
                                          std::string_view client_secret) {
  FormPairs form{{"client_id", provider.client_id}};
  form.insert(form.end(), pairs.begin(), pairs.end());
  if (!client_secret.empty()) form.emplace_back("client_secret", std::string(client_secret));

  api::CloudAgent agent(api::token_agent_settings(seconds(30)));
  api::CloudRequest request;
  request.method = "POST";
  request.url = provider.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_body(form);
  auto reply = agent.send(request);
  if (!reply) return core::io_error(fill_placeholders("로그인 서버에 연결하지 못했습니다 ({})", {reply.error().message}));
  const core::json::Node body = body_json(*reply);
  if (reply->status() == 200)
    if (auto tokens = tokens_of(body)) return *tokens;
  return oauth_token_error(body, reply->status());
}

core::Result<OAuthTokens> relay_exchange(const FormPairs& pairs) {
  const settings::Config config = settings::load_config();
  if (config.session_id.empty())
    return core::permission_denied("Quillmere에 로그인해야 Google Drive를 연결할 수 있습니다");
  core::json::Node object = core::json::Node::object();
  for (const auto& [key, value] : pairs) object.set(key, core::json::Node::string(value));

  api::CloudAgent agent(api::token_agent_settings(seconds(40)));
  api::CloudRequest request;
  request.method = "POST";
  request.url = token_relay_url(config.server_url);
  request.headers = {{"Authorization", "Bearer " + config.session_id}, {"Content-Type", "application/json"}};
  request.body = object.compact();
  auto reply = agent.send(request);
  if (!reply) return core::io_error(fill_placeholders("Quillmere 서버에 연결하지 못했습니다 ({})", {reply.error().message}));
  const core::json::Node body = body_json(*reply);
  const int status = reply->status();
  if (status == 404) return core::io_error("Quillmere 서버가 아직 Google 연결을 지원하지 않습니다 (서버 업데이트 필요)");
  const std::string* code = body.text_at({"error"});
  if (status == 503 && code && *code == "GOOGLE_NOT_CONFIGURED")
    return core::io_error("Quillmere 서버에 Google 연결 설정(데스크톱 Client secret)이 아직 없습니다. 관리자에게 알려 주세요");
  if (status == 200)
    if (auto tokens = tokens_of(body)) return *tokens;
  return oauth_token_error(body, status);
}

}  // namespace

std::string token_relay_url(std::string_view server_url) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return std::string(server_url) + std::string(kGoogleTokenRelayPath);
}

core::Result<OAuthTokens> oauth_exchange_code(const CloudProvider& provider, const FormPairs& pairs,
                                              std::string_view client_secret) {
  if (provider.public_client && !client_secret.empty())
    return core::invalid_input("Microsoft 데스크톱 로그인에는 Client secret을 쓰지 않습니다");
  if (provider.id == "google" && client_secret.empty()) return relay_exchange(pairs);
  return direct_exchange(provider, pairs, client_secret);
}

core::Error oauth_token_error(const core::json::Node& body, int status) {
  const std::string* code_text = body.text_at({"error"});
  const std::string code = code_text ? *code_text : std::string();
  std::string description;
  if (const std::string* d = body.text_at({"error_description"})) {
    description = d->substr(0, d->find('\n'));
    if (description.size() < d->size() && description.ends_with('\r')) description.pop_back();
  }
  if (code == "invalid_grant")
    return core::permission_denied("로그인이 만료되었거나 취소되었습니다. 저장소를 다시 연결하세요");
  if (code == "invalid_client" || code == "unauthorized_client")
    return core::io_error(fill_placeholders("앱 등록 정보가 맞지 않습니다 ({})", {description}));
  if (description.find("client_secret") != std::string::npos)
    return core::io_error("Google 연결 설정(데스크톱 Client secret)이 서버에 없습니다. 관리자에게 알려 주세요");
  return core::io_error(fill_placeholders("토큰 요청 실패 {} {} {}", {std::to_string(status), code, description}));
}

std::optional<std::string> check_google_token_relay() {
  const settings::Config config = settings::load_config();
  if (config.session_id.empty()) return "Quillmere에 로그인해야 Google Drive를 연결할 수 있습니다";

  api::CloudAgent agent(api::token_agent_settings(seconds(15)));
  api::CloudRequest request;
  request.method = "POST";
  request.url = token_relay_url(config.server_url);
  request.headers = {{"Authorization", "Bearer " + config.session_id}, {"Content-Type", "application/json"}};
  request.body = core::json::Node::object({{"grant_type", "refresh_token"}, {"refresh_token", ""}}).compact();
  auto reply = agent.send(request);
  if (!reply) return fill_placeholders("Quillmere 서버에 연결하지 못했습니다 ({})", {reply.error().message});
  const std::string text = reply->read_all(kTokenBodyCap).value_or("");
  const int status = reply->status();
  if (status == 401 && text.find("INVALID_SESSION") != std::string::npos)
    return "Quillmere 로그인이 만료되었습니다. 다시 로그인하세요";
  if (status == 404)
    return fill_placeholders(
        "Quillmere 서버({})가 아직 Google 연결을 지원하지 않습니다. 운영 서버 업데이트(install-k3s.sh)가 필요하거나, 이 PC의 "
        "%ProgramData%\\Quillmere\\google-desktop-secret 파일에 데스크톱 Client secret 한 줄을 넣으면 바로 됩니다",
        {config.server_url});
  if (status == 503 && text.find("GOOGLE_NOT_CONFIGURED") != std::string::npos)
    return "Quillmere 서버에 Google 연결 설정(데스크톱 Client secret)이 아직 없습니다. 이 PC의 "
           "%ProgramData%\\Quillmere\\google-desktop-secret 파일로도 됩니다";
  return std::nullopt;
}

}  // namespace drive
