#include "drive/cloud_provider.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace drive {
namespace {

TEST(CloudProviders, RecordsAndAddressOverrides) {
  // The records as built (the test programs set no QUILLVAULT_* variable).
  const CloudProvider& g = google_provider();
  EXPECT_EQ(g.id, "google");
  EXPECT_FALSE(g.public_client);
  EXPECT_TRUE(g.authorize_url.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(g.token_url.ends_with("/token"));
  EXPECT_TRUE(g.scope.ends_with("/auth/drive"));
  EXPECT_EQ(g.extra_params, (decltype(g.extra_params){{"access_type", "offline"}, {"prompt", "consent select_account"}}));
  const CloudProvider& m = microsoft_provider();
  EXPECT_EQ(m.id, "microsoft");
  EXPECT_TRUE(m.public_client);
  EXPECT_TRUE(m.authorize_url.ends_with("/common/oauth2/v2.0/authorize"));
  EXPECT_TRUE(m.token_url.ends_with("/common/oauth2/v2.0/token"));
  EXPECT_EQ(m.scope, "Files.ReadWrite offline_access");
  for (const std::string* url : {&g.authorize_url, &g.token_url, &m.authorize_url, &m.token_url, &google_api_origin(),
                                 &graph_api_origin()})
    EXPECT_TRUE(url->starts_with("https://")) << *url;

  // Only http and https addresses are taken from the environment.
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://fallback"},
      {"http://127.0.0.1:5/token", "http://127.0.0.1:5/token"},
      {"HTTPS://example.test/x", "HTTPS://example.test/x"},
      {"", "https://fallback"},
      {"ftp://example.test/", "https://fallback"},
      {"file:///etc/passwd", "https://fallback"},
      {"http://", "https://fallback"},
      {"http://a b/", "https://fallback"},
      {"127.0.0.1:5/token", "https://fallback"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env("QUILLVAULT_TEST_ADDRESS", c.value);
    EXPECT_EQ(address_override("QUILLVAULT_TEST_ADDRESS", "https://fallback"), c.expected) << c.value.value_or("unset");
  }
}

}  // namespace
}  // namespace drive
