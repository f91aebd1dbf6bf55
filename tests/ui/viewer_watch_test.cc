#include "ui/viewer_watch.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Ticks {
  Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  SessionWatch watch{t0};
  Clock::time_point now = t0;
  std::uint64_t frames = 0, bytes = 0, stats = 0;
  // One tick a second later with the given timings; `fresh`: a Stats message came meanwhile.
  void tick(float rtt, float decode, float encode = 5, std::uint32_t w = 2560, std::uint32_t h = 1440,
            bool fresh = true, std::uint64_t new_frames = 30) {
    now += seconds(1);
    frames += new_frames;
    bytes += 1'000'000;
    if (fresh) ++stats;
    ASSERT_TRUE(watch.tick_due(now));
    watch.tick(now, frames, bytes, encode, decode, rtt, w, h, stats);
  }
  std::vector<std::string> titles(Clock::time_point at, std::optional<std::string> status = std::nullopt) {
    std::vector<std::string> out;
    for (const Notice& n : watch.notices(at, status)) out.push_back(n.title);
    return out;
  }
};

TEST(ViewerWatchTest, RatesAndSamplesOncePerSecond) {
  Ticks t;
  EXPECT_FALSE(t.watch.tick_due(t.t0 + milliseconds(999)));
  t.now += milliseconds(1500);
  t.watch.tick(t.now, 45, 3'000'000, 10, 20, 30, 1920, 1080, 1);
  EXPECT_FLOAT_EQ(t.watch.frame_rate, 30);
  EXPECT_FLOAT_EQ(t.watch.bitrate, 16);
  EXPECT_EQ(t.watch.stats.bitrate.count, 1u);
  EXPECT_DOUBLE_EQ(t.watch.stats.network_latency.mean, 10);
  // Counters that went backwards (a new session) count as 0.
  t.now += seconds(1);
  t.watch.tick(t.now, 5, 100, 10, 20, 30, 1920, 1080, 2);
  EXPECT_FLOAT_EQ(t.watch.frame_rate, 0);
  EXPECT_FLOAT_EQ(t.watch.bitrate, 0);
  EXPECT_EQ(network_latency(10, 30), 0);
  EXPECT_EQ(network_latency(180, 20), 160);
}

TEST(ViewerWatchTest, SlowNetworkNotice) {
  Ticks t;
  t.tick(180, 20);
  EXPECT_EQ(t.titles(t.now), (std::vector<std::string>{"네트워크 느림 160 ms"}));
  t.tick(20, 20);
  EXPECT_EQ(t.titles(t.now).size(), 1u);  // 1 s after the last slow tick
  t.tick(20, 20);
  EXPECT_EQ(t.titles(t.now).size(), 1u);  // 2 s
  EXPECT_TRUE(t.titles(t.now + seconds(1)).empty());  // 3 s: gone
  // Resting the pointer on it keeps it 3 s more.
  t.watch.keep_network_notice(t.now);
  EXPECT_EQ(t.titles(t.now + milliseconds(2900)).size(), 1u);
}

// A quiet host sends no new round trip: the last slow one counts once, and the notice goes 3 s
// later as after any slow second, however long the screen stays idle.
TEST(ViewerWatchTest, SlowNetworkNoticeClearsWithoutNewRoundTrips) {
  Ticks t;
  t.tick(250, 0);
  EXPECT_EQ(t.titles(t.now).size(), 1u);
  for (int i = 0; i < 10; ++i) t.tick(250, 0, 5, 2560, 1440, false);
  EXPECT_TRUE(t.titles(t.now).empty());
  EXPECT_EQ(t.watch.slow_count, 1u);
}

TEST(ViewerWatchTest, DecodeLagAfterFiveSlowTicks) {
  Ticks t;
  for (int i = 0; i < 4; ++i) t.tick(0, 60);
  t.tick(0, 40);
  EXPECT_TRUE(t.titles(t.now).empty());
  for (int i = 0; i < 5; ++i) t.tick(0, 60);
  const std::vector<Notice> shown = t.watch.notices(t.now, std::nullopt);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "화면 처리 지연");
  EXPECT_EQ(shown[0].body, "이 컴퓨터가 원격 화면(2560×1440)을 따라가지 못하고 있습니다. 받는 해상도를 낮추면 더 부드러워집니다.");
  EXPECT_FALSE(shown[0].error);
  EXPECT_EQ(t.titles(t.now + seconds(99)).size(), 1u);
  EXPECT_TRUE(t.titles(t.now + seconds(100)).empty());
  EXPECT_FALSE(t.watch.lag_notice.has_value());
}

// A screen that stops changing leaves its last decode time behind: ticks without new pictures
// neither count it as slow nor sample it, so a lag notice does not stay up for good.
TEST(ViewerWatchTest, AStillScreenNeitherLagsNorSamplesStaleTimes) {
  Ticks t;
  for (int i = 0; i < 4; ++i) t.tick(0, 60);
  for (int i = 0; i < 20; ++i) t.tick(0, 60, 5, 2560, 1440, true, 0);
  EXPECT_TRUE(t.titles(t.now).empty());
  EXPECT_EQ(t.watch.stats.decode_latency.count, 4u);
  EXPECT_EQ(t.watch.stats.encode_latency.count, 4u);
  EXPECT_FLOAT_EQ(t.watch.frame_rate, 0);
  // Pictures again, still slow: five more ticks in a row bring the notice.
  for (int i = 0; i < 5; ++i) t.tick(0, 60);
  EXPECT_EQ(t.titles(t.now), (std::vector<std::string>{"화면 처리 지연"}));
}

TEST(ViewerWatchTest, ReconnectNoticeStandsAlone) {
  Ticks t;
  for (int i = 0; i < 5; ++i) t.tick(400, 60);
  const std::vector<Notice> shown = t.watch.notices(t.now, std::string("다시 연결하는 중…"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "연결 끊김 · 다시 연결 중");
  EXPECT_EQ(shown[0].body, "다시 연결하는 중…");
  EXPECT_TRUE(shown[0].error);
  EXPECT_TRUE(shown[0].steady);  // no pulse, no frames while it stands
}

TEST(ViewerWatchTest, PulseBreathesWithinItsRange) {
  Pulse p;
  const auto t0 = Clock::time_point() + std::chrono::hours(1);
  p.step(t0, true);
  EXPECT_EQ(p.alpha, 255);
  p.step(t0 + milliseconds(100), true);  // 20 steps down
  EXPECT_EQ(p.alpha, 235);
  EXPECT_EQ(p.direction, -1);
  p.step(t0 + milliseconds(450), true);  // 70 more: 165 turns it at the floor
  EXPECT_EQ(p.alpha, 170);
  EXPECT_EQ(p.direction, 1);
  p.step(t0 + milliseconds(500), true);
  EXPECT_EQ(p.alpha, 180);
  // A long pause (a hidden window) does not leave the fill invisible: it ends at a bound.
  p.step(t0 + seconds(60), true);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.direction, -1);
  p.step(t0 + seconds(120), true);
  EXPECT_EQ(p.alpha, 170);
  EXPECT_EQ(p.direction, 1);
  // Without notices it rests at full alpha.
  p.step(t0 + seconds(121), false);
  EXPECT_EQ(p.alpha, 255);
  EXPECT_EQ(p.direction, -1);
  EXPECT_FALSE(p.last.has_value());
}

TEST(ViewerWatchTest, ToastReplacedAndExpired) {
  Ticks t;
  t.watch.show_toast("첫째", t.t0);
  t.watch.show_toast("둘째", t.t0 + seconds(4));
  EXPECT_EQ(t.watch.current_toast(t.t0 + seconds(8)), "둘째");
  EXPECT_EQ(t.watch.current_toast(t.t0 + seconds(9)), std::nullopt);
  EXPECT_FALSE(t.watch.toast.has_value());
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A host that floods the clipboard gets a few texts a second onto it, the newest each time, and a
// text that is already there is not set again.
TEST(ClipboardPacerTest, FloodIsPacedNewestWinsRepeatsSkipped) {
  ClipboardPacer pacer(milliseconds(250));
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  std::vector<std::string> set;
  for (int i = 0; i < 2000; ++i) {
    const Clock::time_point now = t0 + std::chrono::microseconds(500 * i);  // 2000 texts in 1 s
    if (auto text = pacer.take("text " + std::to_string(i), now)) set.push_back(*text);
  }
  EXPECT_EQ(set.size(), 4u);  // at 0, 250, 500 and 750 ms
  EXPECT_EQ(set.front(), "text 0");
  EXPECT_EQ(set.back(), "text 1500");
  // The last text waits for its turn and then comes alone, without a new one arriving.
  ASSERT_TRUE(pacer.due());
  EXPECT_EQ(*pacer.due(), t0 + milliseconds(1000));
  EXPECT_EQ(pacer.take(std::nullopt, t0 + milliseconds(1000)), "text 1999");
  EXPECT_FALSE(pacer.due());
  // The same text again is not set.
  EXPECT_EQ(pacer.take("text 1999", t0 + milliseconds(2000)), std::nullopt);
  EXPECT_EQ(pacer.take("other", t0 + milliseconds(2000)), "other");
}

}  // namespace
}  // namespace ui
