#include "drive/cloud_sign_in.h"


#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/base64.h"
#include "core/helpers.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "drive/cloud_request.h"
#include "drive/drive_records.h"
#include "drive/google_drive_storage.h"
#include "drive/onedrive_storage.h"
#include "drive/webdav_text.h"
#include "platform/browser.h"
#include "platform/socket.h"
#include "settings/log.h"

namespace drive {
namespace {

using std::chrono::milliseconds;

// The longest request line the callback reads; a browser's callback line is far shorter.
constexpr std::size_t kRequestLineCap = 8192;
constexpr milliseconds kListenerPause{100};

std::mutex& sign_in_lock() {
  static std::mutex lock;
  return lock;
}

struct NoBrowserSlot {
  std::mutex lock;
  std::optional<std::string> url;  // guarded by lock
};
NoBrowserSlot& no_browser_slot() {
  static NoBrowserSlot slot;
  return slot;
}

std::string provider_display_name(const CloudProvider& provider) {
  return provider.id == "google" ? "Google" : "Microsoft";
}

std::string letter_text(char32_t letter) {
  std::string out;
  core::append_utf8(out, letter);
  return out;
}

// Reads what is left of the peer's request without waiting, so that closing the connection does
// not answer unread bytes with a reset before the peer has read our answer.
void close_gently(std::unique_ptr<engine::TcpStream>& connection) {
  if (!connection) return;
  platform::sock::shutdown_sending(connection->fd());
  char scrap[4096];
  while (platform::sock::recv_ready(connection->fd(), scrap, sizeof scrap) > 0) {
  }
  connection.reset();
}

// The first line of the request, up to kRequestLineCap bytes; a read that fails or times out, or
// a line that does not end within the cap, gives nothing. The end of the stream ends the line.
std::optional<std::string> read_request_line(engine::TcpStream& connection) {
  std::string line;
  std::uint8_t buffer[kRequestLineCap];
  for (;;) {
    auto n = connection.read(std::span(buffer, kRequestLineCap - line.size()));
    if (!n) return std::nullopt;
    if (*n == 0) return line;
    line.append(reinterpret_cast<const char*>(buffer), *n);
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end + 1);
    if (line.size() >= kRequestLineCap) return std::nullopt;
  }
}

void answer_not_found(engine::TcpStream& connection) {
  constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)connection.write_all(std::span(reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size()));
}

bool browser_wanted(const std::string& url) {
  const char* no_browser = std::getenv("QUILLVAULT_NO_BROWSER");
  if (no_browser == nullptr || !core::is_valid_utf8(no_browser)) return true;
  std::lock_guard guard(no_browser_slot().lock);
  no_browser_slot().url = url;
  return false;
}

// The newest refresh token of one sign-in, which the TokenSource replaces when the provider hands
// out another during the checks.
struct NewestRefreshToken {
  std::mutex lock;
  std::string token;  // guarded by lock
};

std::string p(std::string_view style, std::string_view text) {
  return "<p style=\"" + std::string(style) + "\">" + xml_escape(text) + "</p>";
}
std::string h2(std::string_view style, std::string_view text) {
  return "<h2 style=\"" + std::string(style) + "\">" + xml_escape(text) + "</h2>";
}

}  // namespace

std::optional<SignInContext> sign_in_context(std::string_view kind, std::string client_secret) {
  if (kind == "onedrive") return SignInContext{microsoft_provider(), "", "onedrive"};
  if (kind == "google") return SignInContext{google_provider(), std::move(client_secret), "google"};
  return std::nullopt;
}

core::Result<std::string> run_drive_connect(std::string_view kind, const SignInOptions& options) {
  std::string secret;
  if (kind == "google") {
    secret = find_google_client_secret();
    if (secret.empty()) {
      if (auto problem = check_google_token_relay()) {
        settings::service_log("[drive] Google 연결 불가: " + *problem);
        return core::Error{core::ErrorKind::Io, *problem};
      }
    }
  }
  auto context = sign_in_context(kind, std::move(secret));
  if (!context) return core::invalid_input("모르는 클라우드입니다");
  return oauth_sign_in(*context, options);
}

core::Result<std::string> oauth_sign_in(const SignInContext& context, const SignInOptions& options) {
  std::unique_lock held(sign_in_lock(), std::try_to_lock);
  if (!held) return core::Error{core::ErrorKind::Io, "다른 로그인이 진행 중입니다"};
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  const CloudProvider& provider = context.provider;
  const std::string name = provider_display_name(provider);

  auto v4 = engine::TcpListener::bind("127.0.0.1", kSignInPort);
  if (!v4) {
    const std::string text = core::fill_placeholders("로그인 반환 포트 {}을(를) 열지 못했습니다 ({})",
                                                     {std::to_string(kSignInPort), v4.error().message});
    settings::service_log("[drive] " + text);
    return core::Error{v4.error().kind, text};
  }
  // A computer without an IPv6 loopback goes on with IPv4 alone.
  auto v6 = engine::TcpListener::bind("::1", kSignInPort);
  std::optional<engine::TcpListener> ipv4(std::move(v4).value());
  std::optional<engine::TcpListener> ipv6;
  if (v6) ipv6.emplace(std::move(v6).value());

  const PkceChallenge pkce = pkce_challenge();
  const std::string state = core::random_id(24);
  settings::service_log("[drive] " + name + " 로그인 창을 엽니다 (반환 " + std::string(kSignInRedirectUri) + ")");
  const std::string url = oauth_authorize_url(provider, pkce.challenge, state);
  if (browser_wanted(url)) (void)platform::open_url(url);

  // Wait for a request that carries a code or an error; anything else (a favicon) gets 404.
  const auto deadline = clock.now() + options.wait;
  std::unique_ptr<engine::TcpStream> callback;
  QueryPairs pairs;
  while (!callback) {
    if (clock.now() > deadline) {
      settings::service_log("[drive] 로그인을 기다리다 시간이 지났습니다 (5분)");
      return core::Error{core::ErrorKind::TimedOut, "로그인을 기다리다 시간이 지났습니다 (5분)"};
    }
    auto connection = ipv4->accept_within(milliseconds(0));
    if (!connection && ipv6) connection = ipv6->accept_within(milliseconds(0));
    if (!connection) {
      clock.sleep_for(kListenerPause);
      continue;
    }
    std::unique_ptr<engine::TcpStream> stream = std::move(connection).value();
    (void)stream->set_read_timeout(options.read_timeout);
    auto line = read_request_line(*stream);
    if (!line) {
      close_gently(stream);
      continue;
    }
    pairs = read_oauth_callback(*line);
    if (find_query_value(pairs, "code") || find_query_value(pairs, "error")) {
      callback = std::move(stream);
    } else {
      answer_not_found(*stream);
      close_gently(stream);
    }
  }

  BrowserPage page(std::move(callback));
  auto fail = [&page](core::Error error) -> core::Error {
    page.failed(error.message);
    return error;
  };
  if (auto error = find_query_value(pairs, "error")) {
    const std::string description = find_query_value(pairs, "error_description").value_or("");
    return fail({core::ErrorKind::PermissionDenied,
                 *error == "access_denied" ? std::string("로그인을 취소했습니다") : "로그인 실패: " + *error + " " + description});
  }
  if (find_query_value(pairs, "state") != state)
    return fail({core::ErrorKind::InvalidData, "로그인 응답의 state가 맞지 않습니다 (다시 시도하세요)"});

  ipv4.reset();  // no further connections
  page.progress(name + " 로그인 응답을 받았습니다 · 토큰을 받는 중…");
  auto tokens = oauth_exchange_code(provider,
                                    {{"grant_type", "authorization_code"},
                                     {"code", *find_query_value(pairs, "code")},
                                     {"code_verifier", pkce.verifier},
                                     {"redirect_uri", std::string(kSignInRedirectUri)}},
                                    context.client_secret);
  if (!tokens) return fail(tokens.error());
  if (tokens->refresh_token.empty())
    return fail({core::ErrorKind::InvalidData, "갱신 토큰을 받지 못했습니다 (오프라인 접근 동의가 필요합니다)"});
  tokens->expires_in = std::max<std::uint64_t>(tokens->expires_in, 60);
  page.progress("토큰을 받았습니다");

  auto connected = drive_connect(context, *tokens, page, options);
  if (!connected) return fail(connected.error());
  page.done(*connected);
  return connected;
}

core::Result<std::string> drive_connect(const SignInContext& context, const OAuthTokens& tokens, BrowserPage& page,
                                        const SignInOptions& options) {
  auto newest = std::make_shared<NewestRefreshToken>();
  newest->token = tokens.refresh_token;
  auto source = std::make_shared<TokenSource>(context.provider, context.client_secret, tokens.refresh_token,
                                              [newest](const std::string& fresh) {
                                                std::lock_guard guard(newest->lock);
                                                newest->token = fresh;
                                              });
  store_access_token(*source, tokens);
  page.progress("계정을 확인하는 중…");

  const bool google = context.kind == "google";
  const std::string origin =
      !options.api_origin.empty() ? options.api_origin : google ? google_api_origin() : graph_api_origin();
  auto account = google ? google_account(source, origin) : onedrive_account(source, origin);
  if (!account) return core::Error{account.error().kind, "계정 정보를 읽지 못했습니다: " + account.error().message};
  if (account->empty()) return core::Error{core::ErrorKind::InvalidData, "계정 주소를 받지 못했습니다"};
  page.progress(*account + " 계정을 확인했습니다 · 파일 목록을 읽는 중…");

  std::unique_ptr<DriveStorage> storage;
  if (google) {
    GoogleDriveOptions o;
    o.api_origin = origin;
    storage = std::make_unique<GoogleDriveStorage>(source, std::move(o));
  } else {
    OneDriveOptions o;
    o.api_origin = origin;
    storage = std::make_unique<OneDriveStorage>(source, std::move(o));
  }
  auto top = storage->list("/");
  if (!top) return core::Error{top.error().kind, "드라이브 파일 목록을 읽지 못했습니다: " + top.error().message};
  page.progress(core::fill_placeholders("맨 위 폴더에 {}개가 보입니다 · 드라이브를 연결하는 중…", {std::to_string(top->size())}));

  std::string refresh_token;
  {
    std::lock_guard guard(newest->lock);
    refresh_token = newest->token;
  }
  // Nothing is stored unless the secret is protected and the record reaches the settings file.
  auto sealed = protect_secret(refresh_token);
  if (!sealed)
    return core::Error{sealed.error().kind,
                       core::fill_placeholders("비밀 정보를 보호하지 못했습니다 ({})", {sealed.error().message})};
  auto saved = save_cloud_storage(context.kind, *account, *sealed);
  if (!saved) return saved.error();
  const std::string letter = letter_text(saved->letter);
  page.progress("저장소를 저장했습니다 · 실행 중인 Quillmere가 " + letter + ": 드라이브로 연결합니다");
  return core::fill_placeholders("{} ({}) · {}: 드라이브 (Quillmere가 몇 초 안에 연결합니다)", {saved->name, *account, letter});
}

BrowserPage::BrowserPage(std::unique_ptr<engine::TcpStream> connection) : connection_(std::move(connection)) {
  write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
      "<!doctype html><meta charset=utf-8><title>Quillvault</title>"
      "<body style=\"font-family:'Malgun Gothic',sans-serif;background:#101218;color:#e6e8ee;margin:0\">"
      "<div style=\"max-width:560px;margin:12vh auto;padding:0 24px\"><h2>Quillvault 연결 중…</h2>");
  // Browsers show a page that arrives in pieces only after its first kilobyte.
  write("<!--" + std::string(1024, ' ') + "-->");
}

BrowserPage::~BrowserPage() { close_gently(connection_); }

void BrowserPage::write(std::string_view markup) {
  if (!connection_) return;
  if (!connection_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(markup.data()), markup.size())))
    close_gently(connection_);
}

void BrowserPage::progress(std::string_view text) {
  settings::service_log("[drive] " + std::string(text));
  write(p("color:#9aa1b2", "· " + std::string(text)));
}

void BrowserPage::done(std::string_view text) {
  settings::service_log("[drive] 연결 완료: " + std::string(text));
  write(h2("color:#22c55e", "연결 완료") + p("font-size:17px", text) + p("color:#9aa1b2", "이 창을 닫아도 됩니다.") + "</div>");
}

void BrowserPage::failed(std::string_view text) {
  settings::service_log("[drive] 연결 실패: " + std::string(text));
  write(h2("color:#f87171", "연결하지 못했습니다") + p("font-size:17px", text) +
        p("color:#9aa1b2", "Quillvault에서 다시 시도하세요.") + "</div>");
}

PkceChallenge pkce_challenge() {
  PkceChallenge pkce;
  pkce.verifier = core::random_id(64);
  const core::Sha256Digest digest = core::sha256(pkce.verifier);
  pkce.challenge = core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pkce;
}

std::string query_pair_encode(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + percent_encode(value, false);
}

std::string oauth_authorize_url(const CloudProvider& provider, std::string_view code_challenge, std::string_view state) {
  std::vector<std::string> parts{query_pair_encode("client_id", provider.client_id),
                                 query_pair_encode("redirect_uri", kSignInRedirectUri),
                                 query_pair_encode("response_type", "code"),
                                 query_pair_encode("scope", provider.scope),
                                 query_pair_encode("code_challenge", code_challenge),
                                 query_pair_encode("code_challenge_method", "S256"),
                                 query_pair_encode("state", state)};
  for (const auto& [key, value] : provider.extra_params) parts.push_back(query_pair_encode(key, value));
  std::string url = provider.authorize_url + "?";
  for (std::size_t i = 0; i < parts.size(); ++i) url += (i ? "&" : "") + parts[i];
  return url;
}

QueryPairs read_oauth_callback(std::string_view request_line) {
  // The target is the second run of non-blank characters.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::string_view target;
  std::size_t i = 0;
  for (int run = 0; run < 2; ++run) {
    while (i < request_line.size() && blank(request_line[i])) ++i;
    const std::size_t start = i;
    while (i < request_line.size() && !blank(request_line[i])) ++i;
    target = request_line.substr(start, i - start);
  }
  const std::size_t mark = target.find('?');
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

  auto decode = [](std::string_view text) {
    std::string plus(text);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  QueryPairs pairs;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(decode(piece), "");
    else pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::optional<std::string> find_query_value(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string> no_browser_url() {
  std::lock_guard guard(no_browser_slot().lock);
  return no_browser_slot().url;
}

}  // namespace drive
