#include "update/update_error.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(UpdateError, TextForm) {
  EXPECT_EQ(update_error_text({-1205, "최신 버전입니다"}), "오류 [-1205] 최신 버전입니다");
}

TEST(UpdateError, ServerDownHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"  https://example.net/ ", "example.net"},
      {"HTTPS://Example.net", "HTTPS://Example.net"},
      {"https://http://host:8/p/", "http://host:8/p"},
      {"http://http://host", "host"},
      {"", ""},
  };
  for (const auto& [server, host] : cases) {
    SCOPED_TRACE(server);
    EXPECT_EQ(classify_update_error(server, {kUnreachable, "notes"}), UpdateOutcome(ServerDown{host}));
  }
  EXPECT_EQ(classify_update_error("https://x", {kDownloadFailed, "m"}), UpdateOutcome(Failed{{kDownloadFailed, "m"}}));
}

TEST(UpdateError, ReleaseRetry) {
  struct Case {
    const char* channel;
    std::int32_t code;
    bool retried;
  };
  const Case cases[] = {
      {"beta", kServerStatus, true},  {"beta", kUnreadableJson, true}, {"Release", kMissingData, true},
      {"beta", kIntegrity, false},    {"beta", kUnreachable, false},   {"release", kUnreadableJson, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.code));
    EXPECT_EQ(retry_on_release_channel(c.channel, {c.code, ""}), c.retried);
  }
}

}  // namespace
}  // namespace update
