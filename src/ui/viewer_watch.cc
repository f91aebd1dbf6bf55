#include "ui/viewer_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ui {
namespace {

constexpr auto kToastTime = std::chrono::seconds(5);
constexpr auto kWarningTime = std::chrono::seconds(3);
constexpr auto kLagNoticeTime = std::chrono::seconds(100);
constexpr float kSlowNetworkMs = 150;
constexpr float kSlowDecodeMs = 50;
constexpr std::uint32_t kLagTicks = 4;  // more than this many slow ticks in a row

std::string lag_text(std::uint32_t width, std::uint32_t height) {
  return "이 컴퓨터가 원격 화면(" + std::to_string(width) + "×" + std::to_string(height) +
         ")을 따라가지 못하고 있습니다. 받는 해상도를 낮추면 더 부드러워집니다.";
}

}  // namespace

float network_latency(float rtt_ms, float decode_ms) { return std::fmax(rtt_ms - decode_ms, 0.0f); }

void Pulse::step(Clock::time_point now, bool notices_shown) {
  if (!notices_shown) {
    alpha = 255;
    direction = -1;
    last.reset();
    return;
  }
  long long steps = 0;
  if (last) steps = std::llround(std::chrono::duration<double, std::milli>(now - *last).count() / 5.0);
  const long long a = alpha + steps * direction;
  if (a <= 169) direction = 1;
  else if (a >= 255) direction = -1;
  alpha = static_cast<int>(std::clamp<long long>(a, 170, 255));
  last = now;
}

std::optional<std::string> ClipboardPacer::take(std::optional<std::string> incoming, Clock::time_point now) {
  if (incoming) waiting_ = std::move(incoming);
  if (!waiting_) return std::nullopt;
  if (set_at_ && now < *set_at_ + spacing_) return std::nullopt;
  std::optional<std::string> text = std::exchange(waiting_, std::nullopt);
  if (text == last_set_) return std::nullopt;
  last_set_ = text;
  set_at_ = now;
  return text;
}

std::optional<Clock::time_point> ClipboardPacer::due() const {
  if (!waiting_) return std::nullopt;
  return set_at_ ? *set_at_ + spacing_ : Clock::time_point{};
}

bool SessionWatch::tick_due(Clock::time_point now) const { return now - last_tick >= std::chrono::seconds(1); }

void SessionWatch::tick(Clock::time_point now, std::uint64_t frames, std::uint64_t bytes, float encode_ms,
                        float decode_ms, float rtt_ms, std::uint32_t width, std::uint32_t height,
                        std::uint64_t stats_received) {
  const double elapsed = std::chrono::duration<double>(now - last_tick).count();
  const std::uint64_t new_bytes = bytes > last_bytes ? bytes - last_bytes : 0;
  const std::uint64_t new_frames = frames > last_frames ? frames - last_frames : 0;
  bitrate = static_cast<float>(static_cast<double>(new_bytes) * 8 / 1'000'000 / elapsed);
  frame_rate = static_cast<float>(static_cast<double>(new_frames) / elapsed);
  last_bytes = bytes;
  last_frames = frames;
  last_tick = now;

  const float network = network_latency(rtt_ms, decode_ms);
  // The encode and decode times are those of the last picture: without a new one since the last
  // tick they are not this second's (0 is no sample).
  const bool pictures = new_frames > 0;
  engine::stats_add_sample(stats, pictures ? encode_ms : 0, pictures ? decode_ms : 0, network, bitrate);

  const bool new_round_trip = stats_received != last_stats_received;
  last_stats_received = stats_received;
  if (new_round_trip && network > kSlowNetworkMs) slow_count += 1;
  if (slow_count != shown_slow_count) {
    shown_slow_count = slow_count;
    warning_until = now + kWarningTime;
    warning_ms = network;
  }
  if (pictures && decode_ms > kSlowDecodeMs) {
    lag_count += 1;
    if (lag_count > kLagTicks) {
      lag_count = 0;
      lag_notice = Toast{lag_text(width, height), now + kLagNoticeTime};
    }
  } else {
    lag_count = 0;
  }
}

std::vector<Notice> SessionWatch::notices(Clock::time_point now, const std::optional<std::string>& status) {
  std::vector<Notice> shown;
  if (status) {
    shown.push_back({kReconnectingTitle, *status, true, false, true});
    return shown;
  }
  if (warning_until && *warning_until > now) {
    char title[64];
    std::snprintf(title, sizeof title, "네트워크 느림 %.0f ms", static_cast<double>(warning_ms));
    shown.push_back({title, kSlowNetworkBody, false, true});
  }
  if (lag_notice) {
    if (lag_notice->until > now) shown.push_back({kDecodeLagTitle, lag_notice->text, false, false});
    else lag_notice.reset();
  }
  return shown;
}

void SessionWatch::keep_network_notice(Clock::time_point now) { warning_until = now + kWarningTime; }

void SessionWatch::show_toast(std::string text, Clock::time_point now) { toast = Toast{std::move(text), now + kToastTime}; }

std::optional<std::string> SessionWatch::current_toast(Clock::time_point now) {
  if (toast && toast->until > now) return toast->text;
  toast.reset();
  return std::nullopt;
}

}  // namespace ui
