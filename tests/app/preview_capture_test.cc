#include "app/preview_capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "support/png_file.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A desktop whose windows of the watched process follow a script: the area the n-th search finds.
class FakeDesktop : public platform::DesktopWindows {
 public:
  std::optional<platform::ProcessWindow> largest_window_of_process(pid_t pid) override {
    this->pid = pid;
    std::int64_t area = searches < areas.size() ? areas[searches] : areas.back();
    ++searches;
    if (area == 0) return std::nullopt;
    return platform::ProcessWindow{searches, area};
  }
  core::Result<platform::RgbaPicture> capture(const platform::ProcessWindow& window) override {
    captured = window.id;
    child_alive_at_capture = !process_gone(pid);
    return picture;
  }
  std::vector<platform::TitledWindow> titled_windows() override { return {}; }
  core::Status bring_to_front(std::uint64_t) override { return {}; }
  core::Status set_node_id(std::uint64_t, std::string_view) override { return {}; }

  std::vector<std::int64_t> areas{0};
  platform::RgbaPicture picture{3, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                       1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}};
  std::size_t searches = 0;
  std::uint64_t captured = 0;
  pid_t pid = 0;
  bool child_alive_at_capture = false;
};

// A child that stays until it is ended ("--preview" lands in $0).
const fs::path kShell = "/bin/sh";
const std::vector<std::string> kStay = {"-c", "sleep 100"};

TEST(PreviewCapture, SplashSizedWindowsNeverCountAndTheChildIsEnded) {
  test_support::TempDir dir;
  FakeDesktop desktop;
  desktop.areas = {150 * 150, 200 * 200};
  core::FakeClock clock;
  EXPECT_FALSE(app::preview_screenshot(kShell, kStay, dir.path() / "shot.png", desktop, clock));
  EXPECT_EQ(desktop.searches, 100u);  // one search every 300 ms for 30 s
  EXPECT_EQ(desktop.captured, 0u);
  EXPECT_TRUE(process_gone(desktop.pid));
  EXPECT_FALSE(fs::exists(dir.path() / "shot.png"));
}

TEST(PreviewCapture, FirstWindowLargerThanTheSplashIsCapturedAfterSettling) {
  test_support::TempDir dir;
  FakeDesktop desktop;
  desktop.areas = {0, 200 * 200, 200 * 201};
  core::FakeClock clock;
  ASSERT_TRUE(app::preview_screenshot(kShell, kStay, dir.path() / "shot.PNG", desktop, clock));
  EXPECT_EQ(desktop.captured, 3u);
  EXPECT_TRUE(desktop.child_alive_at_capture);
  EXPECT_TRUE(process_gone(desktop.pid));
  EXPECT_EQ(clock.slept(), milliseconds(3 * 300 + 6000));
  test_support::ReadPng png = test_support::read_png(dir.path() / "shot.PNG");
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 3);
  EXPECT_EQ(png.height, 2);
  EXPECT_EQ(png.rgba, desktop.picture.rgba);
}

TEST(PreviewCapture, FailuresAfterTheStart) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    fs::path output;
    bool capture_fails;
  };
  const Case cases[] = {
      {"no extension", dir.path() / "shot", false},
      {"unknown extension", dir.path() / "shot.xyz", false},
      {"unwritable file", dir.path() / "missing" / "shot.png", false},
      {"window gone", dir.path() / "shot.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.areas = {1180 * 740};
    if (c.capture_fails) desktop.picture = {};
    core::FakeClock clock;
    EXPECT_FALSE(app::preview_screenshot(kShell, kStay, c.output, desktop, clock));
    EXPECT_EQ(desktop.captured, 1u);
    EXPECT_TRUE(process_gone(desktop.pid));
    EXPECT_FALSE(fs::exists(c.output));
  }
}

TEST(PreviewCapture, ProgramThatCannotStart) {
  test_support::TempDir dir;
  FakeDesktop desktop;
  core::FakeClock clock;
  EXPECT_FALSE(app::preview_screenshot(dir.path() / "missing", {}, dir.path() / "shot.png", desktop, clock));
  EXPECT_EQ(desktop.searches, 0u);
}

TEST(PreviewCaptureX11, CapturesTheLargerOfTwoWindows) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test_support::TempDir dir;
  const fs::path output = dir.path() / "preview.png";
  ASSERT_TRUE(app::preview_screenshot(QM_PREVIEW_WINDOW, {"800x600", "1180x740"}, output));
  test_support::ReadPng png = test_support::read_png(output);
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 1180);
  EXPECT_EQ(png.height, 740);
  // The second window is the green one.
  const std::size_t centre = (370 * 1180 + 590) * 4;
  EXPECT_EQ(png.rgba[centre + 0], 0);
  EXPECT_EQ(png.rgba[centre + 1], 255);
  EXPECT_EQ(png.rgba[centre + 2], 0);
  EXPECT_EQ(png.rgba[centre + 3], 255);
}

}  // namespace
