// What a closing viewer leaves behind: the summary line of its statistics in the log and the
// file metrics_client.json in the user's APPDATA\Quillmere, which describes the last viewer
// session of this user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "engine/stats_accumulator.h"

namespace ui {

struct ViewerMetrics {
  std::string attempt_id;
  std::string channel;                // the settings' update_channel
  std::string client_computer_name;   // COMPUTERNAME, empty when unset
  std::string client_peer_id;
  std::uint32_t client_user_id = 0;
  engine::StatsAccumulator stats;
  bool direct = false;
  std::uint64_t duration = 0;  // whole seconds
  std::string host_computer_name;
  std::string host_peer_id;
};

// The file's text: one object of 35 keys in ascending byte order, two-space indentation, the
// statistics as JSON floats ("120.0"; null when not finite), no line break at the end.
std::string metrics_json(const ViewerMetrics& metrics);

// "[view] '{host}' 세션 요약 {...}", when the decode-latency or the bitrate statistics hold a
// sample.
std::optional<std::string> summary_line(const std::string& host_name, const engine::StatsAccumulator& stats);

// Writes metrics_client.json into the folder of the user's settings (APPDATA\Quillmere, or
// ~/.config/Quillmere on a desktop without APPDATA; made when missing), replacing the file in one
// step. Without either folder the error is "no folder for the user's settings".
core::Status write_metrics_file(const std::string& json);

// "[view] metrics_client.json 을 쓰지 못했습니다: {why}".
std::string metrics_failure_line(const std::string& why);

}  // namespace ui
