// Log hygiene of the host: texts that a peer chose never write control characters into the log,
// and the refusal line cannot be repeated fast enough to fill the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/unicode.h"

namespace host {

using core::peer_text;

// Lets at most `per_minute` lines through in each minute counted from the first line of that
// minute; the first line after a minute in which lines were held back is preceded by one line
// saying how many. Thread-safe.
class RateLimitedLog {
 public:
  using Writer = std::function<void(std::string_view)>;
  // `clock` must outlive the log.
  RateLimitedLog(std::uint32_t per_minute, const core::Clock& clock, Writer writer);
  void write(std::string_view line);
  // Starts afresh, as if no line had been written yet (tests that share one process).
  void reset();

 private:
  const std::uint32_t per_minute_;
  const core::Clock& clock_;
  Writer writer_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;  // guarded by mu_
  std::uint32_t written_ = 0;                                          // guarded by mu_
  std::uint64_t held_back_ = 0;                                        // guarded by mu_
};

}  // namespace host
