// Running statistics of a viewer's session (latencies and bit rate) and the texts and keys in
// which the viewer shows and stores them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

// Count, extremes, mean and sum of squared deviations (Welford).
struct MetricStats {
  double minimum = 0;
  double maximum = 0;
  double mean = 0;
  double m2 = 0;
  std::uint32_t count = 0;
};

struct StatsAccumulator {
  MetricStats encode_latency;
  MetricStats decode_latency;
  MetricStats network_latency;
  MetricStats bitrate;
};

using StatPair = std::pair<std::string, double>;

// Takes each sample above 0.01 (zero, negative and NaN samples are skipped).
void stats_add_sample(StatsAccumulator& stats, float encode_latency, float decode_latency,
                      float network_latency, float bitrate);
// "client_video_0_<name>_count", "_minimum", "_maximum", "_mean", "_variance", "_deviation";
// values rounded to two decimals, variance over count (not count - 1).
std::vector<StatPair> metric_pairs(const MetricStats& metric, std::string_view name);
// The six pairs of encode_latency, decode_latency, network_latency and bitrate: 24 pairs.
std::vector<StatPair> stats_pairs(const StatsAccumulator& stats);
// "key":value with the shortest decimal that reads back the same, no exponent, no ".0"; a value
// that is not finite is written as null.
std::string json_pair(std::string_view key, double value);
// {"...":...,...}: the 24 pairs on one line, no spaces.
std::string stats_json(const StatsAccumulator& stats);
// "8.50Mbps" (rate) or "16.00ms"; "N/A" for 0.01 or less and NaN.
std::string format_rate(float value, bool rate);

}  // namespace engine
