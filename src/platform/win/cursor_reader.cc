#include "platform/cursor.h"

#include "platform/win/win_util.h"

namespace platform {
namespace {

// The shape code of one of the system's standard cursors; arrow for any other.
std::uint8_t shape_of(HCURSOR cursor) {
  struct Entry {
    LPCWSTR id;
    std::uint8_t code;
  };
  static const Entry kEntries[] = {
      {IDC_ARROW, 1},    {IDC_IBEAM, 2},  {IDC_HAND, 3},    {IDC_WAIT, 4},     {IDC_CROSS, 5},
      {IDC_SIZEWE, 6},   {IDC_SIZENS, 7}, {IDC_SIZENWSE, 8}, {IDC_SIZENESW, 9}, {IDC_SIZEALL, 10},
      {IDC_NO, 11},      {IDC_APPSTARTING, 12},
  };
  for (const Entry& e : kEntries)
    if (cursor == ::LoadCursorW(nullptr, e.id)) return e.code;
  return 1;
}

class WinCursorReader : public CursorReader {
 public:
  std::optional<std::pair<std::int32_t, std::int32_t>> position() override {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetCursorInfo(&info)) return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{info.ptScreenPos.x, info.ptScreenPos.y};
  }

  std::uint8_t shape() override {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetCursorInfo(&info)) return 1;
    if (!(info.flags & CURSOR_SHOWING) || !info.hCursor) return 0;
    return shape_of(info.hCursor);
  }
};

}  // namespace

core::Result<std::unique_ptr<CursorReader>> open_win_cursor_reader() {
  return std::unique_ptr<CursorReader>(std::make_unique<WinCursorReader>());
}

}  // namespace platform
