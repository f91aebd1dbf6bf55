// The OAuth records of the two cloud providers and the addresses of their APIs.
//
// Defaults are the providers' published production endpoints. The client ids are build options
// (QUILLMERE_GOOGLE_CLIENT_ID, QUILLMERE_MS_CLIENT_ID) with placeholder defaults; no client secret
// is ever compiled in. For development and tests the environment may point them elsewhere; it is
// read once, at the first use, and only http and https addresses are taken:
//   QUILLVAULT_GOOGLE_AUTH_URL, QUILLVAULT_GOOGLE_TOKEN_URL, QUILLVAULT_GOOGLE_CLIENT_ID,
//   QUILLVAULT_GOOGLE_API (the origin under which /drive/v3 and /upload/drive/v3 live),
//   QUILLVAULT_MS_AUTH_URL, QUILLVAULT_MS_TOKEN_URL, QUILLVAULT_MS_CLIENT_ID,
//   QUILLVAULT_GRAPH_API (the origin under which /v1.0/me/drive lives).
// An address that is not http or https is ignored with a "[drive]" log line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drive {

struct CloudProvider {
  std::string id;  // "google" or "microsoft"
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::string scope;
  std::vector<std::pair<std::string, std::string>> extra_params;  // added to the authorize URL in order
  bool public_client = false;                                     // never sends a client secret
  bool operator==(const CloudProvider&) const = default;
};

// The records, built once per process (thread-safe).
const CloudProvider& google_provider();
const CloudProvider& microsoft_provider();
// "https://www.googleapis.com" or QUILLVAULT_GOOGLE_API, without a trailing '/'.
const std::string& google_api_origin();
// "https://graph.microsoft.com" or QUILLVAULT_GRAPH_API, without a trailing '/'.
const std::string& graph_api_origin();

// The value of an address override: the variable's text when it is an http or https address, else
// `fallback` (a set but unusable value is logged). Exposed for the tests of the rule.
std::string address_override(const char* variable, std::string_view fallback);

}  // namespace drive
