// The notification-area icon on Windows: its window, its loop and its timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/tray_shell.h"

namespace {

using platform::TrayEvent;

TEST(WinTrayShell, IconTimerAndQuitFromAnotherThread) {
  auto shell = platform::create_tray_shell();
  ASSERT_TRUE(shell.ok()) << shell.error().message;
  platform::TrayPicture picture{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  const auto added = (*shell)->add_icon(picture, "Quillmere · 연결 대기 중");
  if (added) {
    EXPECT_TRUE((*shell)->icon_shown());
  }
  EXPECT_GT((*shell)->double_click_time().count(), 0);
  std::atomic<int> ticks{0};
  std::jthread stopper([&] {
    while (ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*shell)->delete_icon();
    (*shell)->quit();
  });
  (*shell)->run([&](TrayEvent e) { ticks += e == TrayEvent::Timer; }, std::chrono::milliseconds(20));
  EXPECT_GE(ticks, 3);
  EXPECT_FALSE((*shell)->icon_shown());
  // A quit before the loop makes the loop return at once.
  (*shell)->run([&](TrayEvent) { ADD_FAILURE() << "no event after quit"; }, std::chrono::milliseconds(1));
}

}  // namespace
