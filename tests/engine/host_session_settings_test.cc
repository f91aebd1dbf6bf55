#include "engine/host_session_settings.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(HostSessionSettings, FrameRateAndBandwidth) {
  for (const auto& [fps, expected] : {std::pair{0u, 60u}, {5u, 10u}, {10u, 10u}, {11u, 11u},
                                      {240u, 240u}, {500u, 240u}}) {
    SCOPED_TRACE(fps);
    EXPECT_EQ(clamp_fps(HostSessionSettings{.stream_fps = fps}), expected);
  }
  for (const auto& [mbps, expected] :
       {std::pair{0u, std::uint64_t{1'000'000}}, {1u, 1'000'000}, {10u, 10'000'000},
        {1000u, 1'000'000'000}, {5000u, 1'000'000'000}}) {
    SCOPED_TRACE(mbps);
    EXPECT_EQ(bandwidth_bps(HostSessionSettings{.stream_bandwidth_mbps = mbps}), expected);
  }
  EXPECT_EQ(clamp_resolution(10000, 5000), std::pair(8192u, 4320u));
  EXPECT_EQ(clamp_resolution(1920, 1080), std::pair(1920u, 1080u));
}

TEST(HostSessionSettings, PacingAndFramesInFlight) {
  using std::chrono::microseconds;
  EXPECT_EQ(pacing_delay(125'000, 10'000'000), microseconds(100'000));
  EXPECT_EQ(pacing_delay(1, 0), microseconds(8'000'000));  // bit rate 0 counts as 1
  EXPECT_EQ(pacing_delay(1, 3), microseconds(2'666'666));  // rounded down
  EXPECT_EQ(pacing_delay(0, 1'000'000), microseconds(0));

  for (const auto& [rtt, expected] :
       {std::pair{0u, 2u}, {16'666u, 2u}, {16'667u, 3u}, {50'000u, 5u}, {200'000u, 6u}}) {
    SCOPED_TRACE(rtt);
    EXPECT_EQ(inflight_limit(rtt, 60), expected);
  }
  EXPECT_EQ(inflight_limit(250'000, 10), 4u);  // interval 100,000 µs
  EXPECT_EQ(inflight_limit(0xFFFFFFFF, 0), 6u);
}

}  // namespace
}  // namespace engine
