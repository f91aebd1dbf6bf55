#include "engine/host_session_settings.h"

#include <algorithm>

namespace engine {

std::uint32_t clamp_fps(const HostSessionSettings& settings) {
  if (settings.stream_fps == 0) return 60;
  return std::clamp<std::uint32_t>(settings.stream_fps, 10, 240);
}

std::uint64_t bandwidth_bps(const HostSessionSettings& settings) {
  if (settings.stream_bandwidth_mbps == 0) return 1'000'000;
  return std::uint64_t{std::min<std::uint32_t>(settings.stream_bandwidth_mbps, 1000)} * 1'000'000;
}

std::pair<std::uint32_t, std::uint32_t> clamp_resolution(std::uint32_t width, std::uint32_t height) {
  return {std::min<std::uint32_t>(width, 8192), std::min<std::uint32_t>(height, 4320)};
}

std::chrono::microseconds pacing_delay(std::uint64_t bytes, std::uint64_t bits_per_second) {
  // 128-bit product: bytes x 8,000,000 overflows 64 bits beyond 2.3 TB.
  const unsigned __int128 us =
      static_cast<unsigned __int128>(bytes) * 8'000'000 / std::max<std::uint64_t>(bits_per_second, 1);
  const auto max = static_cast<unsigned __int128>(std::chrono::microseconds::max().count());
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(us, max)));
}

std::uint32_t inflight_limit(std::uint32_t rtt_us, std::uint64_t fps) {
  const std::uint64_t interval = std::max<std::uint64_t>(1'000'000 / std::max<std::uint64_t>(fps, 1), 1);
  const std::uint64_t limit = (std::uint64_t{rtt_us} + interval - 1) / interval + 1;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 2, 6));
}

}  // namespace engine
