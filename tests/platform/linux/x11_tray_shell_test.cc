#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tray_shell.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace {

using platform::TrayEvent;

// Plays the tray manager's part of the system-tray protocol on its own connection: owns the
// "_NET_SYSTEM_TRAY_S0" selection, announces itself and records dock requests.
class FakeTrayManager {
 public:
  FakeTrayManager() : display_(XOpenDisplay(nullptr)) {
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    selection_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection_);
    announce.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(display_, root, False, StructureNotifyMask, &announce);
    XSync(display_, False);
  }
  ~FakeTrayManager() { XCloseDisplay(display_); }

  // The window of the next dock request, waiting up to about five seconds.
  std::optional<long> next_dock_request() {
    for (int i = 0; i < 500; ++i) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0)
          return event.xclient.data.l[2];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  Display* display_;
  Window window_;
  Atom selection_, opcode_;
};

TEST(X11TrayShell, DocksWithTheTrayManagerAndHearsItsRestart) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  auto created = platform::create_tray_shell();
  ASSERT_TRUE(created.ok()) << created.error().message;
  platform::TrayShell& shell = **created;
  const platform::TrayPicture picture{2, 2, std::vector<std::uint8_t>(16, 200)};

  // No tray manager yet: the icon cannot be added and the shell says so, in the log's words.
  const auto refused = shell.add_icon(picture, "Quillmere 0.3.10+1a2b3c4d");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "알림 영역(시스템 트레이)이 없어 아이콘을 넣지 못했습니다");
  EXPECT_FALSE(shell.icon_shown());

  std::vector<TrayEvent> events;
  std::optional<FakeTrayManager> manager;
  std::thread tray([&] {
    shell.run(
        [&](TrayEvent event) {
          if (event != TrayEvent::ShellRestarted) return;
          events.push_back(event);
          EXPECT_TRUE(shell.add_icon(picture, "Quillmere 0.3.10+1a2b3c4d").ok());
        },
        std::chrono::milliseconds(50));
  });
  manager.emplace();
  EXPECT_TRUE(manager->next_dock_request().has_value());
  shell.delete_icon();
  shell.quit();
  tray.join();
  EXPECT_EQ(events, std::vector<TrayEvent>{TrayEvent::ShellRestarted});
  EXPECT_FALSE(shell.icon_shown());
}

TEST(X11TrayShell, QuitBeforeRunReturnsAtOnce) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  auto created = platform::create_tray_shell();
  ASSERT_TRUE(created.ok());
  (*created)->quit();
  int ticks = 0;
  (*created)->run([&](TrayEvent) { ++ticks; }, std::chrono::hours(1));
  EXPECT_EQ(ticks, 0);
}

}  // namespace
