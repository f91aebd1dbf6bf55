// What the viewer window watches over the session, free of the GUI toolkit and of the clock (every
// call is given "now"): the statistics tick once a second, the slow-network and decode-lag
// detectors, the notices they raise (the warnings with a pulsing fill), and the toast line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/stats_accumulator.h"

namespace ui {

using Clock = std::chrono::steady_clock;

inline constexpr char kReconnectingTitle[] = "연결 끊김 · 다시 연결 중";
inline constexpr char kSlowNetworkBody[] =
    "네트워크 상태가 좋지 않습니다. 받는 해상도를 낮추거나, 5GHz Wi-Fi 또는 유선 연결을 쓰면 나아집니다.";
inline constexpr char kDecodeLagTitle[] = "화면 처리 지연";

// The host's round trip without this computer's decoding; never below 0.
float network_latency(float rtt_ms, float decode_ms);

struct Notice {
  std::string title;
  std::string body;
  bool error = false;  // error style, else warning style
  bool network = false;  // the slow-network notice (hovering it keeps it)
  // Drawn at full alpha without the pulse, so that it costs no frames while it stands: the
  // reconnect notice, which changes only with the status line (whose changes ask for a repaint).
  bool steady = false;
  bool operator==(const Notice&) const = default;
};

// The notices' fill breathes between alpha 170 and 255, one step per 5 ms of frames.
struct Pulse {
  int alpha = 255;
  int direction = -1;
  std::optional<Clock::time_point> last;
  // One frame: with no notice the pulse rests at 255; else it moves by the time since the last
  // frame. A long pause (a stall, a hidden window) ends at a bound, never out of the range.
  void step(Clock::time_point now, bool notices_shown);
};

struct Toast {
  std::string text;
  Clock::time_point until;
};

// Texts the host puts on the local clipboard: a host can send them as fast as it likes, and each
// one set costs the desktop's clipboard work. The newest text waits until `spacing` has passed since
// the last one set; a text equal to the one set last is not set again.
class ClipboardPacer {
 public:
  explicit ClipboardPacer(Clock::duration spacing) : spacing_(spacing) {}
  // Takes the text that came (if any); gives the text to set now, if any.
  std::optional<std::string> take(std::optional<std::string> incoming, Clock::time_point now);
  // When a waiting text is due; none when nothing waits.
  std::optional<Clock::time_point> due() const;

 private:
  Clock::duration spacing_;
  std::optional<std::string> waiting_;
  std::optional<std::string> last_set_;
  std::optional<Clock::time_point> set_at_;
};

struct SessionWatch {
  explicit SessionWatch(Clock::time_point start) : last_tick(start) {}

  Clock::time_point last_tick;
  std::uint64_t last_bytes = 0;
  std::uint64_t last_frames = 0;
  float bitrate = 0;     // Mbit/s over the last tick
  float frame_rate = 0;  // frames per second over the last tick
  engine::StatsAccumulator stats;

  std::uint64_t last_stats_received = 0;
  std::uint32_t slow_count = 0;
  std::uint32_t shown_slow_count = 0;
  float warning_ms = 0;
  std::optional<Clock::time_point> warning_until;

  std::uint32_t lag_count = 0;
  std::optional<Toast> lag_notice;  // its text and deadline

  std::optional<Toast> toast;
  Pulse pulse;

  // Whether a second has passed since the last tick.
  bool tick_due(Clock::time_point now) const;
  // The tick: rates over the elapsed time, one sample of each statistic, the two detectors. Only a
  // round trip that came since the last tick (`stats_received` moved on) can count as slow: a
  // quiet host sends none, and its last one must not keep the slow-network notice up. Likewise the
  // encode and decode times count (as samples and for the decode lag) only when pictures came.
  void tick(Clock::time_point now, std::uint64_t frames, std::uint64_t bytes, float encode_ms, float decode_ms,
            float rtt_ms, std::uint32_t width, std::uint32_t height, std::uint64_t stats_received);
  // The notices of this frame: only the reconnect notice while a status text is shown, else the
  // slow network and the decode lag while their deadlines lie ahead (a passed lag notice goes).
  std::vector<Notice> notices(Clock::time_point now, const std::optional<std::string>& status);
  // The pointer rests on the slow-network notice: it stays 3 s more.
  void keep_network_notice(Clock::time_point now);

  // Replaces the toast; shown for 5 s.
  void show_toast(std::string text, Clock::time_point now);
  // The toast's text while it lasts; a passed one goes.
  std::optional<std::string> current_toast(Clock::time_point now);
};

}  // namespace ui
