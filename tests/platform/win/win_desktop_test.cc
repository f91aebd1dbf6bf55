// The desktop-facing Win32 implementations against the system's own desktop (Wine's, on a private
// X server, in CI): clipboard, pointer, input, display modes, windows.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <cstdlib>
#include <thread>

#include "platform/clipboard.h"
#include "platform/cursor.h"
#include "platform/desktop_windows.h"
#include "platform/display_modes.h"
#include "platform/input_injector.h"
#include "platform/primary_monitor.h"
#include "platform/screen_metrics.h"
#include "support/colour_window.h"

namespace {

using test_support::ColourWindow;

TEST(WinClipboard, TextRoundTripRaisesTheSequence) {
  auto clipboard = platform::open_win_clipboard();
  ASSERT_TRUE(clipboard.ok());
  const std::uint32_t before = (*clipboard)->sequence();
  const std::uint32_t written = (*clipboard)->write_text("붙여넣기 text\nline 2");
  EXPECT_NE(written, before);
  EXPECT_EQ((*clipboard)->sequence(), written);
  EXPECT_EQ((*clipboard)->read_text().value_or("?"), "붙여넣기 text\nline 2");
  EXPECT_EQ(platform::system_clipboard()->read_text().value_or("?"), "붙여넣기 text\nline 2");
}

// A move lands where the arithmetic says; the reader sees it.
TEST(WinInput, PointerMovesWhereAskedAndTheReaderFollows) {
  auto injector = platform::open_sendinput_injector();
  auto reader = platform::open_win_cursor_reader();
  ASSERT_TRUE(injector.ok());
  ASSERT_TRUE(reader.ok());
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  for (auto [x, y] : {std::pair{100, 80}, std::pair{w - 1, h - 1}, std::pair{7, 5}}) {
    // Other tests on Wine's desktop move the one pointer too: a move they undid at once is made again.
    std::pair<int, int> at;
    std::optional<std::pair<std::int32_t, std::int32_t>> read;
    for (int attempt = 0; attempt < 5; ++attempt) {
      (*injector)->mouse_move(x, y);
      POINT p{};
      ASSERT_TRUE(::GetCursorPos(&p));
      at = {static_cast<int>(p.x), static_cast<int>(p.y)};
      read = (*reader)->position();
      if (at == std::pair(x, y) && read == std::pair<std::int32_t, std::int32_t>{x, y}) break;
    }
    EXPECT_EQ(at, std::pair(x, y));
    EXPECT_EQ(read, (std::pair<std::int32_t, std::int32_t>{x, y}));
  }
  EXPECT_LE((*reader)->shape(), 12);
}

// A click and a key reach the window under the pointer.
TEST(WinInput, ClickAndKeyReachTheWindow) {
  auto injector = platform::open_sendinput_injector();
  ASSERT_TRUE(injector.ok());
  HWND edit = ::CreateWindowExW(WS_EX_TOPMOST, L"EDIT", L"", WS_POPUP | WS_VISIBLE | WS_BORDER, 200, 150, 300, 40,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(edit);
  const auto text = [&] {
    wchar_t buffer[16] = {};
    ::GetWindowTextW(edit, buffer, 16);
    return std::wstring(buffer);
  };
  // Handles this thread's messages until `done` holds, for at most two seconds.
  const auto pump_until = [](const auto& done) {
    MSG msg;
    for (int i = 0; i < 200 && !done(); ++i) {
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      ::Sleep(10);
    }
  };
  // Other tests share Wine's desktop, and a window of theirs may take the focus between the click
  // and the keys: then the whole gesture is made again.
  for (int attempt = 0; attempt < 5 && text() != L"qm"; ++attempt) {
    ::SetWindowTextW(edit, L"");
    pump_until([&] { return ::WindowFromPoint(POINT{250, 170}) == edit; });
    (*injector)->mouse_move(250, 170);
    (*injector)->mouse_button(0, true);
    (*injector)->mouse_button(0, false);
    pump_until([&] { return ::GetFocus() == edit; });
    for (std::uint16_t vk : {std::uint16_t{'Q'}, std::uint16_t{'M'}}) {
      (*injector)->key(vk, true);
      (*injector)->key(vk, false);
    }
    pump_until([&] { return text() == L"qm"; });
  }
  EXPECT_EQ(text(), L"qm");
  ::DestroyWindow(edit);
}

// Every captured frame and every injected event follows the input desktop. That keeps the thread's
// one desktop handle instead of opening one a call: a new handle made afterwards lies where one
// made before would (the freed places are taken again), not 1,000 places on.
TEST(WinInput, FollowingTheInputDesktopLeaksNoHandle) {
  platform::win::follow_input_desktop();
  HANDLE first = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  ::CloseHandle(first);
  for (int i = 0; i < 1000; ++i) platform::win::follow_input_desktop();
  HANDLE later = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(later, nullptr);
  ::CloseHandle(later);
  const long long apart = reinterpret_cast<std::intptr_t>(later) - reinterpret_cast<std::intptr_t>(first);
  EXPECT_LT(std::llabs(apart), 64) << "handles " << first << " then " << later;
}

TEST(WinDisplay, ModesPrimaryMonitorAndMetrics) {
  auto modes = platform::open_win_display_modes();
  ASSERT_TRUE(modes.ok());
  const auto current = (*modes)->current();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->width, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)));
  const auto offered = (*modes)->modes();
  EXPECT_EQ(offered, platform::sorted_modes(offered));
  EXPECT_FALSE((*modes)->set_mode({12345, 7}).ok());

  auto monitor = platform::open_win_primary_monitor();
  ASSERT_TRUE(monitor.ok());
  const auto rect = (*monitor)->rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 0);
  EXPECT_EQ(rect->width, current->width);
  EXPECT_EQ(rect->height, current->height);

  auto metrics = platform::read_screen_metrics();
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->width, static_cast<int>(current->width));
  EXPECT_GT(metrics->dpi, 0);
}

TEST(WinDesktopWindows, FindsCapturesMarksAndRaisesThisProcessesWindow) {
  ColourWindow small(10, 10, 40, 30, RGB(0, 0, 255), L"작은 창");
  ColourWindow large(60, 60, 160, 100, RGB(10, 200, 30), L"Quillmere 뷰어");
  auto desktop = platform::open_desktop_windows();
  ASSERT_TRUE(desktop.ok());
  const auto found = (*desktop)->largest_window_of_process(static_cast<pid_t>(::GetCurrentProcessId()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, reinterpret_cast<std::uintptr_t>(large.get()));
  EXPECT_EQ(found->area, 160 * 100);

  bool green = false;
  for (int attempt = 0; attempt < 50 && !green; ++attempt) {
    large.paint();
    auto picture = (*desktop)->capture(*found);
    ASSERT_TRUE(picture.ok()) << picture.error().message;
    ASSERT_EQ(picture->width, 160);
    const std::size_t at = (std::size_t{50} * 160 + 80) * 4;
    green = picture->rgba[at] == 10 && picture->rgba[at + 1] == 200 && picture->rgba[at + 2] == 30 &&
            picture->rgba[at + 3] == 255;
    if (!green) ::Sleep(20);
  }
  EXPECT_TRUE(green);

  ASSERT_TRUE((*desktop)->set_node_id(found->id, "123456789").ok());
  const auto windows = (*desktop)->titled_windows();
  const auto viewer = std::find_if(windows.begin(), windows.end(), [&](const auto& t) { return t.id == found->id; });
  ASSERT_NE(viewer, windows.end());
  EXPECT_EQ(viewer->title, "Quillmere 뷰어");
  EXPECT_EQ(viewer->node_id, "123456789");
  EXPECT_TRUE((*desktop)->bring_to_front(found->id).ok());
  EXPECT_FALSE((*desktop)->capture({found->id + 4096, 1}).ok());
}

}  // namespace
