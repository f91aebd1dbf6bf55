#include "drive/cloud_request.h"

#include "core/helpers.h"
#include "drive/drive_storage.h"

namespace drive {
namespace {

// Replies that are read into memory whole (metadata, listings, errors); no API sends more.
constexpr std::size_t kJsonReplyCap = 32u << 20;
// An access token counts as expired this long before the provider says it does.
constexpr std::uint64_t kExpiryMarginSeconds = 60;

}  // namespace

TokenSource::TokenSource(CloudProvider provider, std::string client_secret, std::string refresh_token,
                         RefreshSink refresh_sink, core::Clock& clock)
    : client_secret_(std::move(client_secret)),
      provider_(std::move(provider)),
      refresh_sink_(std::move(refresh_sink)),
      clock_(clock),
      refresh_token_(std::move(refresh_token)) {}

std::string TokenSource::refresh_token() const {
  std::lock_guard lock(refresh_mu_);
  return refresh_token_;
}

void TokenSource::store_locked(const std::string& token, std::uint64_t expires_in) {
  const std::uint64_t valid = expires_in > kExpiryMarginSeconds ? expires_in - kExpiryMarginSeconds : 0;
  access_.emplace(token, clock_.now() + std::chrono::seconds(valid));
}

void store_access_token(TokenSource& source, const OAuthTokens& tokens) {
  std::lock_guard lock(source.access_mu_);
  source.store_locked(tokens.access_token, tokens.expires_in);
}

core::Result<std::string> oauth_refresh(TokenSource& source, bool force) {
  std::lock_guard access_lock(source.access_mu_);
  if (!force && source.access_ && source.clock_.now() < source.access_->second) return source.access_->first;
  std::string refresh_token = source.refresh_token();
  auto tokens = oauth_exchange_code(source.provider_, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                                    source.client_secret_);
  if (!tokens) return tokens.error();
  if (!tokens->refresh_token.empty() && tokens->refresh_token != refresh_token) {
    {
      std::lock_guard refresh_lock(source.refresh_mu_);
      source.refresh_token_ = tokens->refresh_token;
    }
    if (source.refresh_sink_) source.refresh_sink_(tokens->refresh_token);
  }
  source.store_locked(tokens->access_token, tokens->expires_in);
  return tokens->access_token;
}

core::Result<api::CloudReply> cloud_authorized_request(TokenSource& source, api::CloudAgent& agent,
                                                       std::string_view method, const std::string& url,
                                                       const HeaderList& headers,
                                                       const std::optional<std::string>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = oauth_refresh(source, attempt == 1);
    if (!token) return token.error();
    api::CloudRequest request;
    request.method = std::string(method);
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = body;
    auto reply = agent.send(request);
    if (!reply) return core::io_error(core::fill_placeholders("클라우드에 연결하지 못했습니다 ({})", {reply.error().message}));
    if (reply->status() == 401 && attempt == 0) continue;
    if (reply->status() >= 400) return cloud_error(*reply);
    return reply;
  }
  return core::io_error("unreachable");
}

core::Result<core::json::Node> cloud_json_request(TokenSource& source, api::CloudAgent& agent, std::string_view method,
                                                  const std::string& url, const core::json::Node* body) {
  std::optional<std::string> text;
  if (body) text = body->compact();
  auto reply = cloud_authorized_request(source, agent, method, url, {{"Content-Type", "application/json"}}, text);
  if (!reply) return reply.error();
  if (reply->status() == 204) return core::json::Node();
  return read_json_reply(*reply);
}

core::Result<core::json::Node> read_json_reply(api::CloudReply& reply) {
  auto text = reply.read_all(kJsonReplyCap);
  if (!text) return core::invalid_data(text.error().message);
  return core::json::parse_node(*text);
}

core::Error cloud_error(api::CloudReply& reply) {
  core::json::Node body;
  if (auto text = reply.read_all(kJsonReplyCap))
    if (auto parsed = core::json::parse_node(*text)) body = std::move(*parsed);
  std::string message;
  if (const std::string* m = body.text_at({"error", "message"})) message = *m;
  else if (const std::string* e = body.text_at({"error"})) message = *e;
  const int status = reply.status();
  const std::string code = std::to_string(status);
  switch (status) {
    case 401:
    case 403:
      return core::permission_denied(core::fill_placeholders("클라우드가 거절했습니다 ({} {})", {code, message}));
    case 404:
      return core::not_found("없는 파일입니다");
    case 409:
    case 412:
      return core::already_exists(message);
    case 507:
      return core::io_error("클라우드 저장 공간이 모자랍니다");
    default:
      return core::io_error(core::fill_placeholders("클라우드 오류 {} {}", {code, message}));
  }
}

std::string join_cloud_path(std::string_view path) {
  auto segments = split_storage_path(path);
  if (!segments) return {};
  std::string out;
  for (const std::string& s : *segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

core::Result<ParentAndName> split_parent_name(std::string_view path) {
  auto segments = split_storage_path(path);
  if (!segments) return segments.error();
  if (segments->empty()) return core::permission_denied("맨 위 폴더는 바꿀 수 없습니다");
  ParentAndName out;
  out.name = segments->back();
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    if (!out.parent.empty()) out.parent += '/';
    out.parent += (*segments)[i];
  }
  return out;
}

namespace {
class ReplyReader final : public ByteReader {
 public:
  explicit ReplyReader(api::CloudReply reply) : reply_(std::move(reply)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto n = reply_.read(reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (!n) return core::io_error(core::fill_placeholders("내려받는 중 연결이 끊겼습니다 ({})", {n.error().message}));
    return *n;
  }

 private:
  api::CloudReply reply_;
};
}  // namespace

std::unique_ptr<ByteReader> reply_reader(api::CloudReply reply) { return std::make_unique<ReplyReader>(std::move(reply)); }

}  // namespace drive
