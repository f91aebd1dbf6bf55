// Windows error codes, as the Windows-facility layer answers them. The node service, its installer
// and the console programs print and compare these numbers, so the layer keeps them instead of
// turning them into error kinds: WinResult<T> holds a value or one Windows error code.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace platform {

namespace winerr {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;             // program not startable; no pipe server
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;             // pipe closed without a reply
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kWaitTimeout = 258;            // WAIT_TIMEOUT
inline constexpr std::uint32_t kMoreData = 234;               // reply longer than the caller's buffer
inline constexpr std::uint32_t kNoToken = 1008;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;  // no dispatcher within 30 s
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kCancelled = 1223;              // the user said no at the prompt
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;   // no service manager
}  // namespace winerr

// The system's English text for a code, as FormatMessage gives it (the console programs print it).
std::string win_error_text(std::uint32_t code);

template <typename T>
class [[nodiscard]] WinResult {
 public:
  WinResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static WinResult failure(std::uint32_t code) { return WinResult(code, 0); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The Windows error code; 0 on success.
  std::uint32_t code() const { return ok() ? 0 : std::get<1>(v_); }

 private:
  WinResult(std::uint32_t code, int) : v_(std::in_place_index<1>, code) {}
  std::variant<T, std::uint32_t> v_;
};

// Success or a Windows error code.
class [[nodiscard]] WinStatus {
 public:
  WinStatus() = default;
  static WinStatus failure(std::uint32_t code) {
    WinStatus s;
    s.code_ = code;
    return s;
  }
  bool ok() const { return code_ == 0; }
  explicit operator bool() const { return ok(); }
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_ = 0;
};

}  // namespace platform
