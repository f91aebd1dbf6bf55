#include "ui/viewer_metrics.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/file_util.h"
#include "support/temp_env.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

ViewerMetrics sample_metrics() {
  ViewerMetrics m;
  m.attempt_id = "0a1b2c3d-0a1b2c3d-0a1b2c3d-0a1b2c3d-0a1b2c3d-0a1b2c3d";
  m.channel = "release";
  m.client_computer_name = "DESK-1";
  m.client_peer_id = "viewer-peer";
  m.client_user_id = 7;
  for (int i = 0; i < 120; ++i) engine::stats_add_sample(m.stats, 12.5f, 4 + static_cast<float>(i % 3), 0, 8);
  m.direct = false;
  m.duration = 90;
  m.host_computer_name = "사무실 \"PC\"";
  m.host_peer_id = "host-peer";
  return m;
}

// The whole file: 35 keys in byte order, two-space indentation, floats with a fraction, no final
// line break.
TEST(ViewerMetricsTest, MatchesTheGoldenFile) {
  auto golden = platform::read_file(std::string(QM_TEST_DATA) + "/viewer/metrics_client.json");
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(metrics_json(sample_metrics()), *golden);
}

TEST(ViewerMetricsTest, EmptyStatisticsAndValuesThatAreNotFinite) {
  ViewerMetrics m;
  m.direct = true;
  const std::string empty = metrics_json(m);
  EXPECT_NE(empty.find("\"client_video_0_bitrate_count\": 0.0,"), std::string::npos);
  EXPECT_NE(empty.find("\"connection\": \"direct\","), std::string::npos);
  EXPECT_EQ(summary_line("PC", m.stats), std::nullopt);  // nothing sampled: no summary

  engine::stats_add_sample(m.stats, 0, 0, 0, std::numeric_limits<float>::infinity());
  const std::string text = metrics_json(m);
  EXPECT_NE(text.find("\"client_video_0_bitrate_maximum\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"client_video_0_bitrate_count\": 1.0,"), std::string::npos);
}

TEST(ViewerMetricsTest, SummaryLineKeepsShortestNumbers) {
  const ViewerMetrics m = sample_metrics();
  const auto line = summary_line("PC", m.stats);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("[view] 'PC' 세션 요약 {\"client_video_0_encode_latency_count\":120,", 0), 0u);
}

TEST(ViewerMetricsTest, WritesIntoAppData) {
  test_support::TempDir dir;
  {
    test_support::ScopedEnv appdata("APPDATA", (dir.path() / "roaming").string());
    ASSERT_TRUE(write_metrics_file("{}").ok());
    EXPECT_EQ(platform::read_file(dir.path() / "roaming" / "Quillmere" / "metrics_client.json").value_or(""), "{}");
    ASSERT_TRUE(write_metrics_file("{\n}").ok());  // replaced whole
    EXPECT_EQ(platform::read_file(dir.path() / "roaming" / "Quillmere" / "metrics_client.json").value_or(""), "{\n}");
  }
#ifndef _WIN32  // without APPDATA, Windows has its own folder for it
  // A Linux desktop sets no APPDATA: the settings' own folder. An empty one names no folder:
  // nothing is written, least of all into the working folder.
  {
    test_support::ScopedEnv unset("APPDATA", std::nullopt);
    test_support::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    ASSERT_TRUE(write_metrics_file("{}").ok());
    EXPECT_EQ(platform::read_file(dir.path() / "config" / "Quillmere" / "metrics_client.json").value_or(""), "{}");
    test_support::ScopedEnv empty("APPDATA", std::string());
    EXPECT_FALSE(write_metrics_file("{}").ok());
    EXPECT_FALSE(fs::exists("Quillmere/metrics_client.json"));
  }
  test_support::ScopedEnv unset("APPDATA", std::nullopt);
  test_support::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  test_support::ScopedEnv no_home("HOME", std::nullopt);
  auto failed = write_metrics_file("{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(metrics_failure_line(failed.error().message),
            "[view] metrics_client.json 을 쓰지 못했습니다: no folder for the user's settings");
#endif
}

}  // namespace
}  // namespace ui
