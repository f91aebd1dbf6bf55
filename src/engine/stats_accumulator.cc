#include "engine/stats_accumulator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace engine {
namespace {

void add(MetricStats& m, float sample) {
  const double x = sample;
  if (!(x > 0.01)) return;
  m.count += 1;
  if (m.count == 1) {
    m.minimum = m.maximum = x;
  } else {
    m.minimum = std::min(m.minimum, x);
    m.maximum = std::max(m.maximum, x);
  }
  const double delta = x - m.mean;
  m.mean += delta / m.count;
  m.m2 += (x - m.mean) * delta;
}

// Rounded to two decimals, halves away from zero.
double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

void stats_add_sample(StatsAccumulator& stats, float encode_latency, float decode_latency,
                      float network_latency, float bitrate) {
  add(stats.encode_latency, encode_latency);
  add(stats.decode_latency, decode_latency);
  add(stats.network_latency, network_latency);
  add(stats.bitrate, bitrate);
}

std::vector<StatPair> metric_pairs(const MetricStats& metric, std::string_view name) {
  const std::string prefix = "client_video_0_" + std::string(name);
  const double variance = metric.count == 0 ? 0 : metric.m2 / metric.count;
  return {
      {prefix + "_count", metric.count},
      {prefix + "_minimum", round2(metric.minimum)},
      {prefix + "_maximum", round2(metric.maximum)},
      {prefix + "_mean", round2(metric.mean)},
      {prefix + "_variance", round2(variance)},
      {prefix + "_deviation", round2(std::sqrt(variance))},
  };
}

std::vector<StatPair> stats_pairs(const StatsAccumulator& stats) {
  std::vector<StatPair> pairs;
  for (const auto& [metric, name] : {std::pair{&stats.encode_latency, "encode_latency"},
                                     std::pair{&stats.decode_latency, "decode_latency"},
                                     std::pair{&stats.network_latency, "network_latency"},
                                     std::pair{&stats.bitrate, "bitrate"}}) {
    for (StatPair& p : metric_pairs(*metric, name)) pairs.push_back(std::move(p));
  }
  return pairs;
}

std::string json_pair(std::string_view key, double value) {
  std::string out = "\"" + std::string(key) + "\":";
  if (!std::isfinite(value)) return out + "null";
  // Fixed notation without a precision gives the shortest text that reads back to the same value.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return out.append(buf, end);
}

std::string stats_json(const StatsAccumulator& stats) {
  std::string out = "{";
  for (const auto& [key, value] : stats_pairs(stats)) {
    if (out.size() > 1) out += ',';
    out += json_pair(key, value);
  }
  return out + "}";
}

std::string format_rate(float value, bool rate) {
  if (!(value > 0.01f)) return "N/A";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%s", static_cast<double>(value), rate ? "Mbps" : "ms");
  return buf;
}

}  // namespace engine
