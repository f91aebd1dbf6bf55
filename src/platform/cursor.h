// The pointer of this computer's screen: where it is and which shape it shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "platform/change_hint.h"

namespace platform {

// The shape codes the host reports: 0 hidden, 1 arrow (and anything unknown), 2 text I-beam,
// 3 hand, 4 wait, 5 cross, 6 size west-east, 7 size north-south, 8 size north-west/south-east,
// 9 size north-east/south-west, 10 size all, 11 not allowed, 12 app starting.
// The code of a cursor by its theme name (XFixes cursor names, CSS and X core font names).
std::uint8_t cursor_shape_of_name(std::string_view name);

// Used by one thread at a time.
class CursorReader {
 public:
  virtual ~CursorReader() = default;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> position() = 0;
  // 1 when the shape cannot be read; 0 when the current cursor image is fully transparent.
  virtual std::uint8_t shape() = 0;
  // Whether the position or the shape may have changed since they were last read (see
  // ChangeHint); a Quiet reader appends the descriptors that turn readable when they may.
  virtual ChangeHint change_hint(std::vector<int>& fds) {
    (void)fds;
    return ChangeHint::Unknown;
  }
};

// The pointer of the X screen `display` (empty: DISPLAY), followed through the server's record of
// pointer motion where it has one; the position is also asked for directly when the screen
// changed its size.
core::Result<std::unique_ptr<CursorReader>> open_x11_cursor_reader(const std::string& display = {});
// The pointer of the Windows desktop (GetCursorInfo); the system's standard cursors by handle.
core::Result<std::unique_ptr<CursorReader>> open_win_cursor_reader();

}  // namespace platform
