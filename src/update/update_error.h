// How every update step reports a failure (UpdateError: a code from the fixed table and a message)
// and what an update thread makes of one attempt (UpdateOutcome). Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.h"

namespace update {

enum UpdateCode : std::int32_t {
  kMissingData = -100,       // an answer lacks required data; a release path leaves the folder
  kServerStatus = -1200,     // the update server answered another status than 200
  kDownloadFailed = -1201,   // a download or the unpacking of a chunk failed
  kLocalFailure = -1202,     // a local step failed: a write, a lock, a rename
  kIntegrity = -1204,        // a hash or a signature does not match; no acceptable channel
  kNothingToDo = -1205,      // already current
  kUnreachable = -1206,      // the update server or the release store cannot be reached
  kUnreadableJson = -8000,   // an answer is not readable JSON
};

struct UpdateError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const UpdateError&) const = default;
};

// A value or the UpdateError of the step that failed.
template <typename T>
class [[nodiscard]] UpdateResult {
 public:
  UpdateResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT: implicit
  UpdateResult(UpdateError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const UpdateError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdateError> v_;
};

// The text form of an error: level_label of the code ("오류 [-1205]"), a blank, the message.
std::string update_error_text(const UpdateError& error);

// UpdateOutcome, the message of an update thread to the window.
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
struct Available {
  std::string version;
  bool operator==(const Available&) const = default;
};
struct UpToDate {
  bool operator==(const UpToDate&) const = default;
};
struct Failed {
  UpdateError error;
  bool operator==(const Failed&) const = default;
};
struct ServerDown {
  std::string host;  // the server address without blanks, scheme and trailing "/"
  bool operator==(const ServerDown&) const = default;
};
using UpdateOutcome = std::variant<Ready, Available, UpToDate, Failed, ServerDown>;

// -1206 becomes ServerDown with the host of `server`; every other error is Failed unchanged.
UpdateOutcome classify_update_error(std::string_view server, UpdateError error);

// Whether a failed attempt on `channel` is made once more on "release": only for another channel
// and only for the codes -8000, -1200 and -100.
bool retry_on_release_channel(std::string_view channel, const UpdateError& error);

}  // namespace update
