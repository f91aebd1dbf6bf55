#include "host/host_log.h"

#include <utility>

namespace host {

RateLimitedLog::RateLimitedLog(std::uint32_t per_minute, const core::Clock& clock, Writer writer)
    : per_minute_(per_minute), clock_(clock), writer_(std::move(writer)) {}

void RateLimitedLog::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  if (!window_start_ || now - *window_start_ >= std::chrono::minutes(1)) {
    if (held_back_ > 0) {
      writer_("[host] 앞선 1분 동안 같은 종류의 줄 " + std::to_string(held_back_) +
              "개를 기록하지 않았습니다");
    }
    window_start_ = now;
    written_ = 0;
    held_back_ = 0;
  }
  if (written_ >= per_minute_) {
    ++held_back_;
    return;
  }
  ++written_;
  writer_(line);
}

void RateLimitedLog::reset() {
  std::lock_guard lock(mu_);
  window_start_.reset();
  written_ = 0;
  held_back_ = 0;
}

}  // namespace host
