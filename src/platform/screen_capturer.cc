#include "platform/screen_capturer.h"


namespace platform {

FallbackScreenCapturer::FallbackScreenCapturer(std::string fast_name, Opener fast, std::string fallback_name,
                                               Opener fallback, core::Clock& clock, MethodReport report)
    : fast_name_(std::move(fast_name)),
      fallback_name_(std::move(fallback_name)),
      open_fast_(std::move(fast)),
      open_fallback_(std::move(fallback)),
      clock_(clock),
      report_(std::move(report)) {}

void FallbackScreenCapturer::report(const std::string& method, std::optional<std::string> error) {
  if (method == last_method_) return;
  last_method_ = method;
  if (report_) report_(method, std::move(error));
}

std::optional<ScreenFrame> FallbackScreenCapturer::capture() {
  unreachable_ = false;
  if (!fast_) {
    if (fast_retry_at_ && clock_.now() < *fast_retry_at_) return capture_fallback();
    auto opened = open_fast_();
    if (!opened) {
      fast_retry_at_ = clock_.now() + kOpenRetry;
      report(fallback_name_, opened.error().message);
      return capture_fallback();
    }
    fast_ = std::move(opened).value();
  }
  auto frame = fast_->capture();
  if (frame) {
    if (!*frame) return std::nullopt;
    report(fast_name_, std::nullopt);
    return std::move(frame).value();
  }
  fast_.reset();
  fast_retry_at_ = clock_.now() + kFailRetry;
  return capture_fallback();
}

void FallbackScreenCapturer::recycle(ScreenFrame&& frame) {
  if (fast_) fast_->recycle(std::move(frame));
}

std::optional<ScreenFrame> FallbackScreenCapturer::capture_fallback() {
  if (!fallback_) {
    auto opened = open_fallback_();
    if (!opened) {
      unreachable_ = true;
      return std::nullopt;
    }
    fallback_ = std::move(opened).value();
  }
  auto frame = fallback_->capture();
  if (!frame || !*frame) {
    fallback_.reset();
    return std::nullopt;
  }
  if (last_method_.empty()) report(fallback_name_, std::nullopt);
  return std::move(frame).value();
}

}  // namespace platform
