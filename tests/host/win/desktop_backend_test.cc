// The host's desktop backend on Windows: Wine's desktop captured, the pointer moved and read back,
// the clipboard in both directions.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include "host/x11_host_backend.h"

namespace {

TEST(WinDesktopBackend, CapturesMovesThePointerAndSharesTheClipboard) {
  auto devices = host::x11_devices({})();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  auto& backend = *devices->backend;
  auto& input = *devices->input;

  // A window of one colour, then a picture that shows it.
  HBRUSH brush = ::CreateSolidBrush(RGB(30, 160, 220));
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hbrBackground = brush;
  wc.lpszClassName = L"QmBackendTest";
  ::RegisterClassW(&wc);
  HWND window = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 100, 100, 200, 120,
                                  nullptr, nullptr, wc.hInstance, nullptr);
  bool seen = false;
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    if (auto frame = backend.capture_frame()) {
      const std::size_t at = (std::size_t{160} * frame->width + 200) * 4;
      seen = frame->pixels[at] == 220 && frame->pixels[at + 1] == 160 && frame->pixels[at + 2] == 30;
      backend.recycle_frame(std::move(*frame));
    }
    if (!seen) ::Sleep(20);
  }
  EXPECT_TRUE(seen);
  ::DestroyWindow(window);
  ::DeleteObject(brush);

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
