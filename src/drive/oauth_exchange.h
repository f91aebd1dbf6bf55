// The token requests of the cloud drive: the authorization-code grant at the end of a sign-in and
// the refresh grant of a TokenSource, asked of the provider directly or, for Google without a
// client secret on this computer, through the product server's Google token relay, which adds the
// secret and forwards the request for the signed-in session of the settings.
//
// Each request blocks its thread until the answer or its overall time-out (30 s direct, 40 s
// through the relay, 15 s for the relay's pre-check) and uses an agent of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_node.h"
#include "core/result.h"
#include "drive/cloud_provider.h"

namespace drive {

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;      // empty when the provider issued none
  std::uint64_t expires_in = 3600;  // seconds
  bool operator==(const OAuthTokens&) const = default;
};

// The grant parameters, in the order they are sent.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The path of the relay under the server address.
inline constexpr std::string_view kGoogleTokenRelayPath = "/v2/oauth/google/token";

// Asks for tokens. A public client given a secret fails before any request (InvalidInput). Google
// without a secret goes through the relay (needs a session in the settings); every other case posts
// a form to the provider's token URL: client_id first, then the pairs, then client_secret when one
// is given.
core::Result<OAuthTokens> oauth_exchange_code(const CloudProvider& provider, const FormPairs& pairs,
                                              std::string_view client_secret);

// Probes the relay before a Google sign-in without a client secret: nothing when it may be used,
// else the text that explains why not.
std::optional<std::string> check_google_token_relay();

// The error of a refused token request, from its body (null when it was not JSON) and status.
core::Error oauth_token_error(const core::json::Node& body, int status);

// The server address of the settings without its trailing '/' characters, followed by the relay path.
std::string token_relay_url(std::string_view server_url);

}  // namespace drive
