#include "host/host_log.h"

#include <utility>

#include "core/unicode.h"

namespace host {

std::string peer_text(std::string_view text) {
  const bool valid = core::is_valid_utf8(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c;
    if (valid) {
      c = core::next_char(text, pos);
    } else {
      const auto byte = static_cast<unsigned char>(text[pos++]);
      c = byte < 0x80 ? byte : 0x80;  // bytes of broken text count as control characters
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += '?';
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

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
