// Connecting a Google Drive or OneDrive account (--drive-connect): the provider's sign-in page in
// the user's browser, its answer on the loopback port 53682, the authorization-code grant with
// PKCE, a check of the account and its files through the provider's storage, and the account
// stored as a cloud storage with a drive letter. While it works the browser tab shows a result
// page that grows line by line, and every step is logged with "[drive]".
//
// One sign-in at a time per process, on the calling thread; it waits at most 300 s for the browser.
// QUILLVAULT_NO_BROWSER (any value, also empty) opens no browser: the authorize address is kept
// for no_browser_url() instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "drive/cloud_provider.h"
#include "drive/oauth_exchange.h"
#include "engine/tcp_stream.h"

namespace drive {

inline constexpr std::uint16_t kSignInPort = 53682;
inline constexpr std::string_view kSignInRedirectUri = "http://localhost:53682/";

// What a sign-in carries to its end. `kind` is the kind stored in the settings: "google" or "onedrive".
struct SignInContext {
  CloudProvider provider;
  std::string client_secret;  // may be empty
  std::string kind;
};

// The waits of a sign-in and where its storage lives; the defaults are the program's.
struct SignInOptions {
  // Gives the deadline of the wait for the browser, and its sleeps are the 100 ms pauses between
  // looks at the listeners; nullptr: the system clock. Must outlive the sign-in.
  core::Clock* clock = nullptr;
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  // How long a connection may take to send its request line.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // The origin of the storage API; empty: google_api_origin() or graph_api_origin().
  std::string api_origin;
};

// Which provider a kind names: "google" or "onedrive" (exactly), else nothing.
std::optional<SignInContext> sign_in_context(std::string_view kind, std::string client_secret);

// --drive-connect's work for `kind`: OneDrive signs in without a client secret; Google with the
// secret find_google_client_secret gives, or, without one, only when the server's token relay
// may be used (check_google_token_relay), else that check's text ("[drive] Google 연결 불가: {}"
// is logged). The result is the success text or the error whose message is the failure's text.
core::Result<std::string> run_drive_connect(std::string_view kind, const SignInOptions& options = {});

// The whole sign-in; see the top of this file. Fails at once when another sign-in of this process
// runs, and when 127.0.0.1:53682 cannot be bound (::1:53682 is used too when it can be).
core::Result<std::string> oauth_sign_in(const SignInContext& context, const SignInOptions& options = {});

// The result page on the browser's connection. Absent (every write skipped) when no connection
// was given or once a write failed; each text is logged as well.
class BrowserPage {
 public:
  BrowserPage() = default;
  // Writes the response head and the page's start (login_page_head).
  explicit BrowserPage(std::unique_ptr<engine::TcpStream> connection);
  BrowserPage(BrowserPage&&) = default;
  BrowserPage& operator=(BrowserPage&&) = default;
  ~BrowserPage();

  bool present() const { return connection_ != nullptr; }
  void progress(std::string_view text);  // "[drive] {text}", a grey line
  void done(std::string_view text);      // "[drive] 연결 완료: {text}"
  void failed(std::string_view text);    // "[drive] 연결 실패: {text}"

 private:
  void write(std::string_view markup);
  std::unique_ptr<engine::TcpStream> connection_;
};

// Checks the account and its files through the provider's storage and stores it; the success text
// is "{name} ({account}) · {letter}: 드라이브 (Quillmere가 몇 초 안에 연결합니다)". The stored secret
// protects the newest refresh token, also one the provider handed out during the checks. Success
// only when the record reached the settings file.
core::Result<std::string> drive_connect(const SignInContext& context, const OAuthTokens& tokens, BrowserPage& page,
                                        const SignInOptions& options = {});

struct PkceChallenge {
  std::string verifier;   // 64 letters and digits
  std::string challenge;  // base64url of SHA-256 of the verifier, without padding
};
PkceChallenge pkce_challenge();

// The provider's authorize address with client_id, redirect_uri, response_type, scope,
// code_challenge, code_challenge_method, state and then the provider's own parameters.
std::string oauth_authorize_url(const CloudProvider& provider, std::string_view code_challenge, std::string_view state);
// "key=value" with the value percent-encoded ('/' and the blank too); the key as it is.
std::string query_pair_encode(std::string_view key, std::string_view value);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The query pairs of an HTTP request line ("GET /?code=..&state=.. HTTP/1.1"), '+' read as a blank
// and percent escapes decoded; empty pieces skipped, a piece without '=' a key with an empty value.
QueryPairs read_oauth_callback(std::string_view request_line);
// The value of the first pair with that key (compared byte for byte).
std::optional<std::string> find_query_value(const QueryPairs& pairs, std::string_view key);

// The authorize address of the last sign-in that opened no browser (QUILLVAULT_NO_BROWSER).
std::optional<std::string> no_browser_url();

}  // namespace drive
