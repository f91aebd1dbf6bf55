#include "app/tray.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/autostart.h"
#include "fakes/fake_main_window.h"
#include "fake_tray_shell.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeMainWindow;
using app_test::FakeTrayShell;
using platform::TrayEvent;
using std::chrono::milliseconds;
using test_support::ScopedEnv;
using test_support::TempDir;

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    update::exchange_main_window(window_);
    app::set_last_show_millis(0);
  }
  ~TrayTest() override {
    update::exchange_main_window(nullptr);
    (void)app::take_tray_window();
  }
  std::string log() { return platform::read_file(dir_.path() / "Quillmere" / "quillmere.log").value_or(""); }

  TempDir dir_;
  ScopedEnv data_{"ProgramData", dir_.path().string()};
  ScopedEnv registry_{"QUILLMERE_REGISTRY_DIR", (dir_.path() / "registry").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  std::shared_ptr<FakeMainWindow> window_ = std::make_shared<FakeMainWindow>();
  FakeTrayShell shell_;
  core::FakeClock clock_;
  int relaunches_ = 0;
  bool relaunch_result_ = true;
  app::TrayWindow tray_{shell_, platform::TrayPicture{1, 1, {1, 2, 3, 4}}, "Quillmere 0.3.10+1a2b3c4d", clock_, [this] {
                          ++relaunches_;
                          return relaunch_result_;
                        }};
};

TEST_F(TrayTest, LeftClickShowsOnlyMoreThanTwoDoubleClickTimesAfterTheLastShow) {
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);
  EXPECT_EQ(window_->shows, 1);
  EXPECT_EQ(app::last_show_millis(), core::unix_millis(clock_.wall_now()));

  tray_.tray_window_proc(TrayEvent::LeftButtonUp);  // the second click of a double click
  clock_.advance(milliseconds(1000));
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);  // exactly twice the double-click time
  EXPECT_EQ(window_->shows, 1);
  clock_.advance(milliseconds(1));
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);
  EXPECT_EQ(window_->shows, 2);

  // A show from elsewhere (the single-instance listener) starts the quiet time too.
  clock_.advance(milliseconds(5000));
  app::show_main_window(clock_);
  clock_.advance(milliseconds(300));
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);
  EXPECT_EQ(window_->shows, 3);

  // A clock that reads earlier than the last show counts as no time passed.
  app::set_last_show_millis(core::unix_millis(clock_.wall_now()) + 60'000);
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);
  EXPECT_EQ(window_->shows, 3);
}

TEST_F(TrayTest, ShowWithoutMainWindowDoesNothing) {
  update::exchange_main_window(nullptr);
  app::show_main_window(clock_);
  tray_.tray_window_proc(TrayEvent::LeftButtonUp);
  EXPECT_EQ(app::last_show_millis(), 0u);
  EXPECT_EQ(window_->shows, 0);
}

TEST_F(TrayTest, MenuItemsAndPlace) {
  shell_.rect = platform::IconRect{-5, 100, 0, 123};
  tray_.tray_window_proc(TrayEvent::RightButtonUp);
  ASSERT_EQ(shell_.menu_items.size(), 4u);
  const std::pair<std::uint32_t, const char*> expected[] = {
      {1000, "Quillmere 열기"}, {1001, "컴퓨터가 시작될 때 실행"}, {1002, "다시 시작"}, {1003, "종료"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shell_.menu_items[i].id, expected[i].first);
    EXPECT_EQ(shell_.menu_items[i].text, expected[i].second);
    EXPECT_FALSE(shell_.menu_items[i].checked);
  }
  EXPECT_EQ(shell_.menu_at.x, -2);  // halves rounded towards zero
  EXPECT_EQ(shell_.menu_at.y, 111);

  ASSERT_TRUE(desktop::enable_autostart("/opt/quillmere.exe").ok());
  shell_.rect.reset();
  tray_.tray_window_proc(TrayEvent::RightButtonUp);
  EXPECT_TRUE(shell_.menu_items[1].checked);
  EXPECT_EQ(shell_.menu_at.x, 7);
  EXPECT_EQ(shell_.menu_at.y, 9);
}

TEST_F(TrayTest, MenuChoices) {
  struct Case {
    const char* name;
    std::uint32_t choice;
    bool menu_fails;
    bool relaunch_result;
    int shows, relaunches, closes;
  };
  const Case cases[] = {
      {"open", 1000, false, true, 1, 0, 0},
      {"restart started", 1002, false, true, 0, 1, 1},
      {"restart failed", 1002, false, false, 0, 1, 0},
      {"quit", 1003, false, true, 0, 0, 1},
      {"dismissed", 0, false, true, 0, 0, 0},
      {"unknown id", 1004, false, true, 0, 0, 0},
      {"menu not shown", 1003, true, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<FakeMainWindow>();
    update::exchange_main_window(window);
    relaunches_ = 0;
    relaunch_result_ = c.relaunch_result;
    shell_.choice = c.choice;
    shell_.fail_menu = c.menu_fails;
    tray_.tray_window_proc(TrayEvent::RightButtonUp);
    EXPECT_EQ(window->shows, c.shows);
    EXPECT_EQ(relaunches_, c.relaunches);
    EXPECT_EQ(window->closes, c.closes);
  }
}

TEST_F(TrayTest, AutostartToggleWritesValueAndLogs) {
  shell_.choice = app::kMenuAutostart;
  tray_.tray_window_proc(TrayEvent::RightButtonUp);
  auto value = platform::Registry::get(platform::Hive::CurrentUser, desktop::kRunKey, desktop::kRunValueName);
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(std::get<std::string>(**value), "\"" + platform::program_path().string() + "\" --tray");
#ifndef _WIN32  // the desktop's autostart entry beside the value: Linux's (Windows has the value alone)
  EXPECT_TRUE(fs::exists(dir_.path() / "config" / "autostart" / "quillmere.desktop"));
#endif

  tray_.tray_window_proc(TrayEvent::RightButtonUp);
  EXPECT_FALSE(desktop::autostart_enabled());
  EXPECT_FALSE(fs::exists(dir_.path() / "config" / "autostart" / "quillmere.desktop"));
  EXPECT_EQ(log(), "[tray] 컴퓨터가 시작될 때 실행: 켬\n[tray] 컴퓨터가 시작될 때 실행: 끔\n");
}

TEST_F(TrayTest, IconAddedAgainWhenTheNotificationAreaRestarts) {
  shell_.fail_add = true;
  tray_.tray_icon_update();
  EXPECT_EQ(log(), "[tray] 'Shell_NotifyIcon' failed\n");
  shell_.fail_add = false;
  tray_.tray_window_proc(TrayEvent::ShellRestarted);
  EXPECT_EQ(shell_.adds, 2);
  EXPECT_TRUE(shell_.shown);
  EXPECT_EQ(shell_.last_tooltip, "Quillmere 0.3.10+1a2b3c4d");
  EXPECT_EQ(shell_.last_picture.rgba.size(), 4u);
  EXPECT_EQ(log(), "[tray] 'Shell_NotifyIcon' failed\n");
}

TEST_F(TrayTest, TimerHidesMinimisedWindowWhileTheIconIsShown) {
  struct Case {
    const char* name;
    bool minimised, visible, icon;
    int hides;
  };
  const Case cases[] = {
      {"minimised", true, true, true, 1},
      {"not minimised", false, true, true, 0},
      {"already hidden", true, false, true, 0},
      {"no icon to come back from", true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_->hides = 0;
    window_->minimised = c.minimised;
    window_->visible = c.visible;
    shell_.shown = c.icon;
    tray_.tray_window_proc(TrayEvent::Timer);
    EXPECT_EQ(window_->hides, c.hides);
  }
}

TEST_F(TrayTest, EndTrayRemovesIconAndEndsLoopOnce) {
  auto shell = std::make_shared<FakeTrayShell>();
  app::set_tray_window(shell);
  app::end_tray();
  app::end_tray();
  EXPECT_EQ(shell->deletes, 1);
  EXPECT_EQ(shell->quits, 1);
}

TEST(TrayTooltip, CutAt127Utf16Units) {
  struct Case {
    const char* name;
    std::string label;
    std::string expected;
  };
  const std::string fits(117, 'a');  // "Quillmere " + 117 = 127
  const Case cases[] = {
      {"short", "0.3.10+1a2b3c4d", "Quillmere 0.3.10+1a2b3c4d"},
      {"exactly full", fits, "Quillmere " + fits},
      {"one too long", fits + "b", "Quillmere " + fits},
      {"Korean counts one unit each", std::string(58, 'a') + std::string(30, 'x') + "한글",
       "Quillmere " + std::string(58, 'a') + std::string(30, 'x') + "한글"},
      {"no half of a surrogate pair", std::string(116, 'a') + "\xF0\x9F\x98\x80", "Quillmere " + std::string(116, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::tray_tooltip(c.label), c.expected);
  }
}

}  // namespace
