// Pictures of the whole screen, for the host. Two capture methods, each behind ScreenCapturer:
// "XShm" (MIT-SHM shared memory with XDamage telling whether anything changed; the fast path) and
// "XGetImage" (a plain copy through the X connection; the fallback, every call a picture).
// FallbackScreenCapturer chooses between them by the host's retry rules.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "platform/change_hint.h"
#include "platform/primary_monitor.h"

namespace platform {

// The bytes of a picture: a vector of its own, or memory that another owner lends for as long as
// the picture lives (the X capture's shared-memory segment, which the server writes into, so that
// nothing is copied). A copy always owns its bytes.
class FramePixels {
 public:
  FramePixels() = default;
  FramePixels(std::vector<std::uint8_t> bytes)  // NOLINT: implicit by design
      : own_(std::move(bytes)), data_(own_.data()), size_(own_.size()) {}
  // `size` bytes at `data`, valid while `keeper` lives.
  FramePixels(std::uint8_t* data, std::size_t size, std::shared_ptr<void> keeper)
      : data_(data), size_(size), keeper_(std::move(keeper)) {}
  FramePixels(const FramePixels& other) : FramePixels(std::vector<std::uint8_t>(other.begin(), other.end())) {}
  FramePixels(FramePixels&& other) noexcept
      : own_(std::move(other.own_)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        keeper_(std::move(other.keeper_)) {}
  FramePixels& operator=(const FramePixels& other) {
    if (this != &other) *this = FramePixels(other);
    return *this;
  }
  FramePixels& operator=(FramePixels&& other) noexcept {
    if (this == &other) return *this;
    own_ = std::move(other.own_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    keeper_ = std::move(other.keeper_);
    return *this;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  std::uint8_t* begin() { return data_; }
  std::uint8_t* end() { return data_ + size_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  friend bool operator==(const FramePixels& a, const FramePixels& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::vector<std::uint8_t> own_;
  std::uint8_t* data_ = nullptr;  // own_'s bytes or the lent ones
  std::size_t size_ = 0;
  std::shared_ptr<void> keeper_;  // what keeps lent bytes alive
};

// width × height pixels of 4 bytes: blue, green, red and an unused byte; rows top-down, no gap.
struct ScreenFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixels pixels;
  // Set by a capture that knows what was drawn: the only areas (in picture pixels) where this
  // picture may differ from the picture the same capture gave before it. None: anywhere.
  std::optional<std::vector<ScreenRect>> changed_areas{};
};

// One open capture of the screen. Used by one thread at a time; made and dropped on that thread.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // A picture; none when the screen did not change since the last picture (the first call after
  // opening always gives one); an error when the capture failed (the capturer should be dropped).
  virtual core::Result<std::optional<ScreenFrame>> capture() = 0;
  // Gives back a picture this capturer gave and the caller no longer needs, so that a later
  // capture may reuse its memory. Optional for the caller; anything else is simply dropped.
  virtual void recycle(ScreenFrame&& frame) { (void)frame; }
  // Whether the next capture would find a change (see ChangeHint); a Quiet capturer appends to
  // `fds` the descriptors that turn readable when one may have come.
  virtual ChangeHint change_hint(std::vector<int>& fds) {
    (void)fds;
    return ChangeHint::Unknown;
  }
};

// The method names, as the capture log line shows them.
inline constexpr std::string_view kXShmMethod = "XShm";
inline constexpr std::string_view kXGetImageMethod = "XGetImage";
inline constexpr std::string_view kDxgiMethod = "DXGI";
inline constexpr std::string_view kGdiMethod = "GDI";

// Windows: `area` of the input desktop through DXGI desktop duplication, which tells what changed
// (pictures carry changed_areas); fails where the system has no duplication (remote sessions,
// older drivers, Wine).
core::Result<std::unique_ptr<ScreenCapturer>> open_dxgi_capturer(ScreenAreaSource area = {});
// Windows: `area` of the input desktop copied by GDI (BitBlt); every call gives a picture.
core::Result<std::unique_ptr<ScreenCapturer>> open_gdi_capturer(ScreenAreaSource area = {});

// `area` of the root window of `display` (empty: DISPLAY; an empty source: the whole root
// window) through MIT-SHM, with XDamage telling changes and what changed: only damaged areas are
// copied from the server into the capturer's picture, and pictures carry changed_areas. Fails
// when the server lacks one of the extensions (XFIXES too) or the shared memory cannot be set up. Every shared memory segment is marked for
// removal as soon as the server has attached it, so none outlives the process, and is detached
// when the capturer is dropped or the area's size changes.
core::Result<std::unique_ptr<ScreenCapturer>> open_xshm_capturer(const std::string& display = {},
                                                                 ScreenAreaSource area = {});
// `area` of the root window of `display` by XGetImage; every call gives a picture.
core::Result<std::unique_ptr<ScreenCapturer>> open_xgetimage_capturer(const std::string& display = {},
                                                                      ScreenAreaSource area = {});

// The fast method while it works, the fallback otherwise:
// - no fast capturer open and the retry time not reached: the fallback serves the call;
// - opening the fast capturer fails: retry after kOpenRetry, report (fallback, error text);
// - the fast capturer has a picture: report (fast, none) and give it;
// - "no change" from the fast capturer: no picture, the fallback is not asked;
// - the fast capturer fails: drop it, retry after kFailRetry, the fallback serves this call
//   (not reported);
// - a fallback picture before anything was reported: report (fallback, none).
// Reports come only when the method differs from the one reported last. A failing fallback
// capturer is dropped and opened again at its next turn.
class FallbackScreenCapturer {
 public:
  using Opener = std::function<core::Result<std::unique_ptr<ScreenCapturer>>()>;
  // (method name, error text of a failed open)
  using MethodReport = std::function<void(std::string_view method, std::optional<std::string> error)>;

  static constexpr std::chrono::milliseconds kOpenRetry{2000};
  static constexpr std::chrono::milliseconds kFailRetry{250};

  // `clock` must outlive the capturer.
  FallbackScreenCapturer(std::string fast_name, Opener fast, std::string fallback_name, Opener fallback,
                         core::Clock& clock, MethodReport report);

  // The next picture, or none (no change, or both methods failed this time).
  std::optional<ScreenFrame> capture();
  // Gives a picture back to the capturer that is open now (ScreenCapturer::recycle).
  void recycle(ScreenFrame&& frame);
  // The fast capturer's hint while it is open; Unknown while the fallback serves (or nothing is
  // open), which has to be asked.
  ChangeHint change_hint(std::vector<int>& fds) { return fast_ ? fast_->change_hint(fds) : ChangeHint::Unknown; }
  // The method reported last; empty before the first report.
  const std::string& last_method() const { return last_method_; }
  // Whether the last capture could open neither method: the screen cannot be reached (on X11, its
  // server is gone).
  bool unreachable() const { return unreachable_; }

 private:
  void report(const std::string& method, std::optional<std::string> error);
  std::optional<ScreenFrame> capture_fallback();

  std::string fast_name_, fallback_name_;
  Opener open_fast_, open_fallback_;
  core::Clock& clock_;
  MethodReport report_;
  std::unique_ptr<ScreenCapturer> fast_, fallback_;
  std::optional<std::chrono::steady_clock::time_point> fast_retry_at_;
  std::string last_method_;
  bool unreachable_ = false;
};

// One plain picture of the whole screen at a time, every call a picture (the CCTV snapshots):
// XGetImage of DISPLAY's root window on Linux, GDI on Windows.
core::Result<std::unique_ptr<ScreenCapturer>> open_snapshot_capturer();

// The system's capture of `area` of the screen: the fast method with the plain one as its
// fallback. Linux: XShm, then XGetImage, on `display`. Windows: DXGI desktop duplication, then
// GDI, on the input desktop (`display` is not used). `use_fast` false leaves only the fallback (the
// fast open fails with "MIT-SHM switched off" or "DXGI switched off").
std::unique_ptr<FallbackScreenCapturer> make_screen_capture(const std::string& display, bool use_fast,
                                                            core::Clock& clock,
                                                            FallbackScreenCapturer::MethodReport report,
                                                            ScreenAreaSource area = {});

}  // namespace platform
