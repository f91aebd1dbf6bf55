// The main window at 150 % scaling (144 DPI, which Wine gives a program of this manifest when its
// registry says so) on Wine's desktop: opened half as large again as at 96 DPI, its text too, as far
// as the work area holds it.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/process.h"
#include "support/png_file.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

// The screen's dots per inch as each process reads them when it starts, for the processes started
// while the object lives; the earlier setting comes back after.
class ScopedLogPixels {
 public:
  explicit ScopedLogPixels(DWORD dpi) {
    DWORD value = 0, size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
      saved_ = value;
    set_ = ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &dpi, sizeof dpi) == ERROR_SUCCESS;
  }
  ~ScopedLogPixels() {
    if (saved_) ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, kValue, REG_DWORD, &*saved_, sizeof *saved_);
    else ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
  }
  ScopedLogPixels(const ScopedLogPixels&) = delete;
  ScopedLogPixels& operator=(const ScopedLogPixels&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
  static constexpr const wchar_t* kValue = L"LogPixels";
  std::optional<DWORD> saved_;
  bool set_ = false;
};

struct Shot {
  int width = 0, height = 0;
  int heading_height = 0;  // the page heading's letters, top to bottom, in pixels
};

// The demo window's screenshot. Its page heading ("컴퓨터", white on the dark page) lies within
// x 110-260, y 15-60 points of the window.
Shot screenshot(const fs::path& dir, float points_to_pixels) {
  platform::SpawnOptions o;
  o.env["APPDATA"] = (dir / "ad").string();
  o.env["LOCALAPPDATA"] = (dir / "lad").string();
  o.env["ProgramData"] = (dir / "pd").string();
  const fs::path out = dir / "shot.png";
  std::error_code ec;
  fs::remove(out, ec);
  const auto run = test_support::run_program(QM_EXE, {"--screenshot", out.string(), "--demo"}, o, dir / "err.txt");
  EXPECT_EQ(run.code, 0) << run.err;
  const auto png = test_support::read_png(out);
  Shot shot;
  if (!png.ok) return shot;
  shot.width = png.width;
  shot.height = png.height;
  int top = -1, bottom = -1;
  const auto at = [&](int points) { return static_cast<int>(points * points_to_pixels); };
  for (int y = at(15); y < std::min(png.height, at(60)); ++y)
    for (int x = at(110); x < std::min(png.width, at(260)); ++x) {
      const std::uint32_t rgb = png.rgb_at(x, y);
      if ((rgb >> 16 & 0xff) > 200 && (rgb >> 8 & 0xff) > 200 && (rgb & 0xff) > 200) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
  shot.heading_height = top < 0 ? 0 : bottom - top + 1;
  return shot;
}

TEST(WindowScale, TheMainWindowFollowsTheDisplaysScale) {
  test_support::TempDir dir;
  const auto at_dpi = [&](DWORD dpi) {
    ScopedLogPixels set(dpi);
    EXPECT_TRUE(set.set()) << "the display setting could not be changed";
    return screenshot(dir.path(), static_cast<float>(dpi) / 96);
  };
  const Shot normal = at_dpi(96);
  ASSERT_EQ(normal.width, 1180);
  ASSERT_EQ(normal.height, 740);
  ASSERT_GT(normal.heading_height, 10);

  // 1770 x 1110 pixels, where the work area (the screen less the taskbar) holds that with the
  // frame; the leg's screen (1280 x 800) holds less, and the window, frame and title bar included,
  // fills what it holds.
  const Shot scaled = at_dpi(144);
  RECT work{};
  ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  const int work_w = work.right - work.left, work_h = work.bottom - work.top;
  EXPECT_LE(scaled.width, work_w) << "the work area is " << work_w << "x" << work_h;
  EXPECT_LE(scaled.height, work_h) << "the work area is " << work_w << "x" << work_h;
  EXPECT_GE(scaled.width, std::min(1770, work_w - 60)) << "the work area is " << work_w << "x" << work_h;
  EXPECT_GE(scaled.height, std::min(1110, work_h - 120)) << "the work area is " << work_w << "x" << work_h;
  EXPECT_NEAR(scaled.heading_height, normal.heading_height * 1.5, normal.heading_height * 0.15)
      << "the heading is " << normal.heading_height << " pixels high at 96 DPI";
}

}  // namespace
