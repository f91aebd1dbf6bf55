// The stream and guest settings a host session takes when it starts, and the working values of
// its frame loop derived from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace engine {

// Filled from the settings keys of the same names by whoever starts the session.
struct HostSessionSettings {
  std::uint32_t stream_fps = 0;             // 0: the default
  std::uint32_t stream_bandwidth_mbps = 0;  // 0: the default
  bool stream_full_color = false;
  bool stream_keep_resolution = false;
  bool guest_keyboard = false;
  bool guest_mouse = false;
};

// 0 gives 60; anything else is held to 10..240.
std::uint32_t clamp_fps(const HostSessionSettings& settings);
// 0 gives 1 Mbit/s; anything else min(value, 1000) Mbit/s.
std::uint64_t bandwidth_bps(const HostSessionSettings& settings);
// The largest screen size any wish may ask for: 8192 x 4320.
std::pair<std::uint32_t, std::uint32_t> clamp_resolution(std::uint32_t width, std::uint32_t height);
// The time `bytes` take on a link of `bits_per_second` (0 counts as 1), rounded down to whole µs.
std::chrono::microseconds pacing_delay(std::uint64_t bytes, std::uint64_t bits_per_second);
// Frames that may be in flight: ceil(rtt / frame interval) + 1, held to 2..6.
std::uint32_t inflight_limit(std::uint32_t rtt_us, std::uint64_t fps);

}  // namespace engine
