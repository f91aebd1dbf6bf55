#include "drive/cloud_provider.h"

#include "core/unicode.h"
#include "platform/known_folders.h"
#include "settings/log.h"

namespace drive {
namespace {

// Published production endpoints of the two providers.
constexpr std::string_view kGoogleAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGoogleScope = "https://www.googleapis.com/auth/drive";
constexpr std::string_view kGoogleApi = "https://www.googleapis.com";
constexpr std::string_view kMicrosoftAuthUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
constexpr std::string_view kMicrosoftTokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
constexpr std::string_view kGraphApi = "https://graph.microsoft.com";

bool is_web_address(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (text.size() > scheme.size() && core::ascii_iequals(text.substr(0, scheme.size()), scheme)) return true;
  return false;
}

std::string client_id_override(const char* variable, std::string_view fallback) {
  auto value = platform::env_text(variable);
  if (!value || value->empty()) return std::string(fallback);
  for (char c : *value) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      settings::service_log(std::string("[drive] ") + variable + " ignored: not a client id");
      return std::string(fallback);
    }
  }
  return *value;
}

std::string origin_override(const char* variable, std::string_view fallback) {
  std::string origin = address_override(variable, fallback);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace

std::string address_override(const char* variable, std::string_view fallback) {
  auto value = platform::env_text(variable);
  if (!value) return std::string(fallback);
  if (!is_web_address(*value)) {
    settings::service_log(std::string("[drive] ") + variable + " ignored: not an http or https address");
    return std::string(fallback);
  }
  return *value;
}

const CloudProvider& google_provider() {
  static const CloudProvider provider{
      "google",
      client_id_override("QUILLVAULT_GOOGLE_CLIENT_ID", QM_GOOGLE_CLIENT_ID),
      address_override("QUILLVAULT_GOOGLE_AUTH_URL", kGoogleAuthUrl),
      address_override("QUILLVAULT_GOOGLE_TOKEN_URL", kGoogleTokenUrl),
      std::string(kGoogleScope),
      {{"access_type", "offline"}, {"prompt", "consent select_account"}},
      false,
  };
  return provider;
}

const CloudProvider& microsoft_provider() {
  static const CloudProvider provider{
      "microsoft",
      client_id_override("QUILLVAULT_MS_CLIENT_ID", QM_MS_CLIENT_ID),
      address_override("QUILLVAULT_MS_AUTH_URL", kMicrosoftAuthUrl),
      address_override("QUILLVAULT_MS_TOKEN_URL", kMicrosoftTokenUrl),
      "Files.ReadWrite offline_access",
      {{"prompt", "select_account"}},
      true,
  };
  return provider;
}

const std::string& google_api_origin() {
  static const std::string origin = origin_override("QUILLVAULT_GOOGLE_API", kGoogleApi);
  return origin;
}

const std::string& graph_api_origin() {
  static const std::string origin = origin_override("QUILLVAULT_GRAPH_API", kGraphApi);
  return origin;
}

}  // namespace drive
