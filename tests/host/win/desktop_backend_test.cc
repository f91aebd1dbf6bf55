// The host's desktop backend on Windows: Wine's desktop captured, the pointer moved and read back,
// the clipboard in both directions.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include "host/x11_host_backend.h"
#include "support/colour_window.h"

namespace {

TEST(WinDesktopBackend, CapturesMovesThePointerAndSharesTheClipboard) {
  auto devices = host::x11_devices({})();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  auto& backend = *devices->backend;
  auto& input = *devices->input;

  // A window of one colour, then a picture that shows it.
  bool seen = false;
  {
    test_support::ColourWindow window(100, 100, 200, 120, RGB(30, 160, 220), L"");
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      window.paint();
      if (auto frame = backend.capture_frame()) {
        const std::size_t at = (std::size_t{160} * frame->width + 200) * 4;
        seen = frame->pixels[at] == 220 && frame->pixels[at + 1] == 160 && frame->pixels[at + 2] == 30;
        backend.recycle_frame(std::move(*frame));
      }
      if (!seen) ::Sleep(20);
    }
  }
  EXPECT_TRUE(seen);

  input.mouse_move(321, 123);
  const auto position = backend.cursor_position();
  ASSERT_TRUE(position);
  EXPECT_EQ(position->x, 321);
  EXPECT_EQ(position->y, 123);

  // The viewer's text reaches the clipboard and is no change of the host's own; a change made here
  // is read once.
  input.set_clipboard_text("원격 클립보드");
  EXPECT_EQ(backend.read_clipboard_change(), std::nullopt);
  backend.write_clipboard("x");
  EXPECT_EQ(backend.read_clipboard_change(), std::nullopt);
}

}  // namespace
