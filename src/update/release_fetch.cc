#include "update/release_fetch.h"

#include <algorithm>

#include "core/clock.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "platform/known_folders.h"
#include "settings/config_store.h"
#include "update/installed_state.h"
#include "update/release_paths.h"
#include "update/release_settings.h"

namespace update {
namespace {

// Bodies grow as they arrive; at most this much is set aside before the first byte.
constexpr std::uint64_t kInitialBodyReserve = (1u << 20) + (64u << 10);

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += " / ";
    out += n;
  }
  return out;
}

std::uint64_t unix_seconds_now() {
  auto since = core::system_clock().wall_now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The server mirror's base: QUILLMERE_DIST_SERVER when it holds more than blanks, else the
// settings' server address; trimmed and without trailing "/", kept only for http(s).
std::optional<std::string> dist_server_base() {
  std::string chosen;
  auto env = platform::env_text("QUILLMERE_DIST_SERVER");
  if (env && !core::trim_white_space(*env).empty()) chosen = *env;
  else chosen = settings::load_config().server_url;
  std::string_view s = core::trim_white_space(chosen);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty() || !(s.starts_with("http://") || s.starts_with("https://"))) return std::nullopt;
  return std::string(s);
}

}  // namespace

api::HttpSettings release_store_settings() {
  api::HttpSettings s;
  s.connect_timeout = std::chrono::seconds(10);
  // A chunk of up to 1 MiB over a slow link: ten minutes for a transfer that keeps moving, ten
  // seconds of silence at most.
  s.total_timeout = std::chrono::minutes(10);
  s.idle_timeout = std::chrono::seconds(10);
  s.body_cap = UINT64_MAX;
  // A mirror may send the request on to another host: every byte kept is checked by hash and
  // signature. Never from https to plain http.
  s.cross_origin_redirects = true;
  return s;
}

std::vector<std::string> trusted_release_keys() { return {std::string(kReleaseKeyHex)}; }

std::vector<std::string> dist_mirror_urls(std::string_view revision, std::string_view path) {
  if (auto base = platform::env_text("QUILLMERE_DIST_BASE")) {
    std::string_view b = *base;
    while (b.ends_with('/')) b.remove_suffix(1);
    if (!b.empty()) return {std::string(b) + "/" + std::string(path)};
  }
  std::vector<std::string> urls{cdn_mirror_url(kReleaseRepository, revision, path),
                                raw_mirror_url(kReleaseRepository, revision, path)};
  if (auto server = dist_server_base()) urls.push_back(*server + "/dist/" + std::string(path));
  return urls;
}

core::Result<std::string> read_body_capped(api::HttpResponse& response, std::uint64_t cap, std::uint64_t reserve) {
  std::string body;
  body.reserve(static_cast<std::size_t>(std::min({cap, reserve, std::uint64_t{SIZE_MAX}})));
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX));
  char buf[64 * 1024];
  while (body.size() < limit) {
    std::size_t got = response.read(buf, std::min(sizeof buf, limit - body.size()));
    if (got == 0) break;
    body.append(buf, got);
  }
  if (body.size() < limit && response.failure()) return *response.failure();
  return body;
}

core::Result<std::string> http_get_capped(api::HttpAgent& agent, const std::string& url, std::uint64_t cap) {
  api::HttpRequest request;
  request.url = url;
  auto response = agent.send(request);
  if (!response) return response.error();
  if (response->status() >= 400) return core::io_error("HTTP " + std::to_string(response->status()));
  return read_body_capped(*response, cap, kInitialBodyReserve);
}

UpdateResult<std::string> fetch_verified(api::HttpAgent& agent, std::string_view revision, std::string_view path,
                                         std::uint64_t size, std::string_view sha256) {
  // One byte more than expected shows an oversized body; the largest size cannot grow.
  const std::uint64_t cap = size == UINT64_MAX ? size : size + 1;
  std::string last_failure;
  for (const std::string& url : dist_mirror_urls(revision, path)) {
    auto body = http_get_capped(agent, url, cap);
    if (!body) {
      last_failure = url + ": " + body.error().message;
      continue;
    }
    if (body->size() == size && core::sha256_hex(*body) == sha256) return std::move(body).value();
    last_failure = url + ": 길이나 SHA-256이 맞지 않습니다";
  }
  return UpdateError{kDownloadFailed, last_failure};
}

ChannelFetch fetch_signed_channel() {
  api::HttpAgent agent(release_store_settings());
  std::vector<std::string> notes;
  std::vector<SignedChannel> verified;
  bool delivered = false;
  const auto keys = trusted_release_keys();
  for (const std::string& url : dist_mirror_urls(kChannelRevision, kChannelDocumentPath)) {
    auto body = http_get_capped(agent, url, kChannelDocumentCap);
    if (!body) {
      notes.push_back(url + ": " + body.error().message);
      continue;
    }
    delivered = true;
    auto document = parse_signed_channel(*body);
    if (!document) {
      notes.push_back(url + ": " + document.error().message);
      continue;
    }
    if (auto accepted = verify_signed_channel(*document, keys, unix_seconds_now()); !accepted) {
      notes.push_back(url + ": " + accepted.error().message);
      continue;
    }
    verified.push_back(std::move(document).value());
  }
  if (!delivered) return ChannelUnreachable{join_notes(notes)};
  auto chosen = select_channel(std::move(verified));
  if (!chosen) return ChannelRejected{UpdateError{kIntegrity, chosen.error().message}};
  if (!*chosen) return ChannelRejected{UpdateError{kIntegrity, join_notes(notes)}};
  return ChannelVerified{std::move(**chosen)};
}

UpdateResult<std::optional<std::string>> dist_check_available(const std::filesystem::path& folder) {
  ChannelFetch fetched = fetch_signed_channel();
  if (auto* rejected = std::get_if<ChannelRejected>(&fetched)) return rejected->error;
  if (auto* unreachable = std::get_if<ChannelUnreachable>(&fetched)) return UpdateError{kUnreachable, unreachable->notes};
  const Channel& channel = std::get<ChannelVerified>(fetched).document.signed_;
  auto state = read_installed_state(folder);
  const std::uint64_t installed_seq = state ? state->seq : 0;
  const std::string installed_package = state ? state->package_sha256 : std::string();
  if (installed_package == channel.package_sha256) return std::optional<std::string>();
  if (channel.seq >= installed_seq) return std::optional<std::string>(channel.version);
  return std::optional<std::string>();
}

}  // namespace update
