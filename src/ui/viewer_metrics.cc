#include "ui/viewer_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/unicode.h"
#include "platform/known_folders.h"
#include "platform/file_util.h"

namespace ui {
namespace {

std::string json_text(std::string_view text) {
  std::string out;
  core::json::write_escaped(out, text);
  return out;
}

// A JSON floating-point number: the shortest text that reads back to the value, always with a
// fraction or an exponent (120 is "120.0"); null for a value that is not finite.
std::string json_float(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string metrics_json(const ViewerMetrics& m) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"attempt_id", json_text(m.attempt_id)},
      {"channel", json_text(m.channel)},
      {"client_computer_name", json_text(m.client_computer_name)},
      {"client_peer_id", json_text(m.client_peer_id)},
      {"client_user_id", std::to_string(m.client_user_id)},
      {"connection", json_text(m.direct ? "direct" : "relay")},
      {"duration", std::to_string(m.duration)},
      {"exit_code", "0"},
      {"host_computer_name", json_text(m.host_computer_name)},
      {"host_peer_id", json_text(m.host_peer_id)},
      {"platform", json_text("windows")},
  };
  for (auto& [key, value] : engine::stats_pairs(m.stats)) entries.emplace_back(key, json_float(value));
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += json_text(entries[i].first) + ": " + entries[i].second;
  }
  return out + "\n}";
}

std::optional<std::string> summary_line(const std::string& host_name, const engine::StatsAccumulator& stats) {
  if (stats.decode_latency.count == 0 && stats.bitrate.count == 0) return std::nullopt;
  return "[view] '" + host_name + "' 세션 요약 " + engine::stats_json(stats);
}

core::Status write_metrics_file(const std::string& json) {
  // The folder of the user's settings: APPDATA's, else the desktop's own (~/.config).
  const auto base = platform::app_data_dir();
  if (!base) return core::not_found("no folder for the user's settings");
  const std::filesystem::path dir = *base / "Quillmere";
  QM_TRY(platform::create_dirs(dir, 0700));
  return platform::write_file_atomic(dir / "metrics_client.json", json, 0600);
}

std::string metrics_failure_line(const std::string& why) { return "[view] metrics_client.json 을 쓰지 못했습니다: " + why; }

}  // namespace ui
