#include "engine/stats_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace engine {
namespace {

TEST(StatsAccumulator, WelfordOverTheSamplesItTakes) {
  StatsAccumulator s;
  for (const float x : {2.f, 4.f, 4.f, 4.f, 5.f, 5.f, 7.f, 9.f}) stats_add_sample(s, x, 0, 0, 0);
  // Skipped: 0.01 and below, negatives, NaN.
  stats_add_sample(s, 0.01f, -3.f, std::numeric_limits<float>::quiet_NaN(), 0.011f);

  const std::vector<StatPair> encode = metric_pairs(s.encode_latency, "encode_latency");
  const std::vector<StatPair> expected = {
      {"client_video_0_encode_latency_count", 8},  {"client_video_0_encode_latency_minimum", 2},
      {"client_video_0_encode_latency_maximum", 9}, {"client_video_0_encode_latency_mean", 5},
      {"client_video_0_encode_latency_variance", 4}, {"client_video_0_encode_latency_deviation", 2}};
  EXPECT_EQ(encode, expected);

  EXPECT_EQ(s.decode_latency.count, 0u);
  EXPECT_EQ(s.network_latency.count, 0u);
  EXPECT_EQ(s.bitrate.count, 1u);
  EXPECT_EQ(metric_pairs(s.bitrate, "bitrate")[1].second, 0.01);  // 0.011 rounded to two decimals
}

TEST(StatsAccumulator, PairsRoundToTwoDecimalsAndEmptyMetricsReportZero) {
  MetricStats m;
  m.minimum = 1.234;
  m.mean = 0.125;  // exactly half a cent: away from zero
  m.m2 = 7;        // count 0: variance and deviation are 0 whatever m2 holds
  const std::vector<StatPair> p = metric_pairs(m, "bitrate");
  EXPECT_EQ(p[0], (StatPair{"client_video_0_bitrate_count", 0}));
  EXPECT_EQ(p[1].second, 1.23);
  EXPECT_EQ(p[3].second, 0.13);
  EXPECT_EQ(p[4], (StatPair{"client_video_0_bitrate_variance", 0}));
  EXPECT_EQ(p[5], (StatPair{"client_video_0_bitrate_deviation", 0}));
}

TEST(StatsAccumulator, KeysAndJson) {
  const std::vector<StatPair> pairs = stats_pairs(StatsAccumulator{});
  ASSERT_EQ(pairs.size(), 24u);
  const char* metrics[] = {"encode_latency", "decode_latency", "network_latency", "bitrate"};
  const char* suffixes[] = {"_count", "_minimum", "_maximum", "_mean", "_variance", "_deviation"};
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(pairs[i].first, std::string("client_video_0_") + metrics[i / 6] + suffixes[i % 6]);
  }

  EXPECT_EQ(json_pair("a", 120.0), "\"a\":120");
  EXPECT_EQ(json_pair("a", 12.5), "\"a\":12.5");
  EXPECT_EQ(json_pair("a", 0.1), "\"a\":0.1");
  EXPECT_EQ(json_pair("a", 0.0), "\"a\":0");
  EXPECT_EQ(json_pair("a", 1e21), "\"a\":1000000000000000000000");
  EXPECT_EQ(json_pair("a", 123456.78), "\"a\":123456.78");
  EXPECT_EQ(json_pair("a", std::numeric_limits<double>::infinity()), "\"a\":null");

  const std::string json = stats_json(StatsAccumulator{});
  EXPECT_EQ(json.rfind("{\"client_video_0_encode_latency_count\":0,", 0), 0u);
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(std::count(json.begin(), json.end(), ':'), 24);
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_NE(json.find("\"client_video_0_bitrate_deviation\":0}"), std::string::npos);
}

TEST(StatsAccumulator, FormatRate) {
  EXPECT_EQ(format_rate(8.5f, true), "8.50Mbps");
  EXPECT_EQ(format_rate(16.f, false), "16.00ms");
  EXPECT_EQ(format_rate(0.011f, false), "0.01ms");
  EXPECT_EQ(format_rate(0.01f, true), "N/A");
  EXPECT_EQ(format_rate(0.f, true), "N/A");
  EXPECT_EQ(format_rate(-5.f, true), "N/A");
  EXPECT_EQ(format_rate(std::numeric_limits<float>::quiet_NaN(), false), "N/A");
}

}  // namespace
}  // namespace engine
