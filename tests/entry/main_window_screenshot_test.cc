// quillmere.exe --screenshot under a private X server, signed in to the stand-in server: the picture
// has the window's size and its panels' sizes and fills; screenshot mode fetches no notice and
// hands over nothing, and a demo screenshot sends nothing at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tcp_stream.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config.h"
#include "support/png_file.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;

struct ShotRun {
  int exit_code = -1;
  test_support::ReadPng picture;
};

// The program runs from a copy beside a stand-in UI program that records any start.
fs::path program_copy(const test_support::TempDir& dir) {
  const fs::path exe = dir.path() / "bin" / "quillmere.exe";
  if (fs::exists(exe)) return exe;
  fs::create_directories(exe.parent_path());
  fs::copy_file(QM_EXE, exe);
  const fs::path ui = exe.parent_path() / "quillmere_ui.exe";
  (void)platform::write_file_atomic(ui, "#!/bin/sh\necho started > \"$(dirname \"$0\")/ui-started\"\n", 0755);
  return exe;
}

ShotRun screenshot(const test_support::TempDir& dir, const std::string& display, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.env["DISPLAY"] = display;
  o.env["APPDATA"] = (dir.path() / "ad").string();
  o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
  o.env["ProgramData"] = (dir.path() / "pd").string();
  o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
  auto listener = engine::TcpListener::bind("0.0.0.0", 0);
  o.env["QUILLMERE_TEST_DIRECT_PORT"] = std::to_string(listener ? listener->port() : 1);
  const fs::path out = dir.path() / "shots" / "out.png";
  std::error_code ec;
  fs::remove(out, ec);
  args.insert(args.begin(), {"--screenshot", out.string()});
  ShotRun run;
  auto done = platform::run_capture(program_copy(dir), args, o);
  if (done) run.exit_code = done->exit_code;
  run.picture = test_support::read_png(out);
  return run;
}

TEST(MainWindowScreenshot, PanelsAndNoNoticeOrHandOver) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test_support::TempDir dir;
  fakes::DevServer server({});
  auto auth = server.add_account("ann@example.com", "pw", "Ann");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  c.session_id = auth.session_id;
  c.user_id = auth.user_id;
  c.host_enabled = true;
  c.host_choice_made = true;
  fs::create_directories(dir.path() / "ad" / "Quillmere");
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "ad" / "Quillmere" / "config.json",
                                          settings::config_to_json(c).value())
                  .ok());
  ShotRun run = screenshot(dir, xvfb.display(), {});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.picture.ok);
  EXPECT_EQ(run.picture.width, 1180);
  EXPECT_EQ(run.picture.height, 740);
  struct Probe {
    int x, y;
    std::uint32_t rgb;
    const char* what;
  };
  const Probe probes[] = {{2, 730, 0x0a0c11, "navigation, bottom left"},   {82, 400, 0x0a0c11, "navigation, right edge"},
                          {86, 400, 0x101218, "page, left edge"},           {1170, 400, 0x101218, "page"},
                          {1100, 704, 0x101218, "page, above the status bar"}, {1100, 708, 0x0a0c11, "status bar"},
                          {1175, 736, 0x0a0c11, "status bar, bottom right"}};
  for (const auto& p : probes) EXPECT_EQ(run.picture.rgb_at(p.x, p.y), p.rgb) << p.what;

  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path());
  EXPECT_THAT(paths, ::testing::Contains("/me"));
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains("/data/notifications/downtime_2.json")));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "ui-started"));

  // Demo: nothing reaches the server, and the settings stay as they were.
  const std::string before = platform::read_file(dir.path() / "ad" / "Quillmere" / "config.json").value();
  const std::size_t seen = server.requests().size();
  ShotRun demo = screenshot(dir, xvfb.display(), {"--demo"});
  EXPECT_EQ(demo.exit_code, 0);
  ASSERT_TRUE(demo.picture.ok);
  // The demo computers tab: the selected tab's fill and accent bar, the connect-by-ID card, a tile's
  // card, the online studio workstation's band (its accent #b45309 x 0.45) and the offline PC's band.
  const Probe demo_probes[] = {{2, 110, 0x3b82f6, "accent bar of the selected tab"},
                               {40, 137, 0x1e2942, "selected tab"},
                               {900, 140, 0x1a1d25, "connect-by-ID card"},
                               {240, 312, 0x1a1d25, "first tile's card"},
                               {234, 304, 0x512504, "online tile's band"},
                               {990, 304, 0x20232c, "offline tile's band"}};
  for (const auto& p : demo_probes) EXPECT_EQ(demo.picture.rgb_at(p.x, p.y), p.rgb) << p.what;
  EXPECT_EQ(server.requests().size(), seen);
  EXPECT_EQ(platform::read_file(dir.path() / "ad" / "Quillmere" / "config.json").value(), before);
}

// How many pixels of the rectangle [x0, x1) x [y0, y1) pass `test` (r, g, b).
template <typename Test>
int count_pixels(const test_support::ReadPng& p, int x0, int y0, int x1, int y1, Test test) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t c = p.rgb_at(x, y);
      n += test(static_cast<int>(c >> 16), static_cast<int>(c >> 8 & 0xff), static_cast<int>(c & 0xff));
    }
  return n;
}

auto exactly(std::uint32_t rgb) {
  return [rgb](int r, int g, int b) { return static_cast<std::uint32_t>(r << 16 | g << 8 | b) == rgb; };
}
bool blue(int r, int g, int b) { return b > r + 80 && b > g + 40; }
bool magenta(int r, int g, int b) { return r > g + 60 && b > g + 20; }

// The CCTV tab of the demo: the page area below the header runs from x 116 to 1148 and down to
// y 680; the grid's top depends on the header's height, its bottom row does not.
TEST(MainWindowScreenshot, CctvDemoTabs) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test_support::TempDir dir;

  // 2 x 2: the render server (magenta, picture 1) and the studio (blue, picture 0) live on top,
  // the offline home PC bottom left, one empty cell bottom right.
  ShotRun grid = screenshot(dir, xvfb.display(), {"--demo", "--tab", "cctv"});
  EXPECT_EQ(grid.exit_code, 0);
  ASSERT_TRUE(grid.picture.ok);
  const auto& g = grid.picture;
  EXPECT_EQ(g.rgb_at(300, 600), 0x08090cu) << "offline tile";
  EXPECT_EQ(g.rgb_at(900, 600), 0x0a0b0eu) << "empty cell";
  EXPECT_EQ(g.rgb_at(632, 600), 0x101218u) << "gap between the cells";
  EXPECT_GT(count_pixels(g, 116, 120, 628, 420, magenta), 50'000) << "render server's picture";
  EXPECT_GT(count_pixels(g, 636, 120, 1148, 420, blue), 50'000) << "studio's picture";
  EXPECT_GT(count_pixels(g, 116, 120, 628, 420, exactly(0xef4444)), 10) << "LIVE dot, left";
  EXPECT_GT(count_pixels(g, 636, 120, 1148, 420, exactly(0xef4444)), 10) << "LIVE dot, right";
  EXPECT_EQ(count_pixels(g, 116, 430, 1148, 680, blue), 0) << "no picture in the bottom row";

  // The single view: the studio's picture over the whole width, the filled "접속" button above.
  ShotRun single = screenshot(dir, xvfb.display(), {"--demo", "--tab", "cctv-single"});
  EXPECT_EQ(single.exit_code, 0);
  ASSERT_TRUE(single.picture.ok);
  const auto& s = single.picture;
  EXPECT_GT(count_pixels(s, 116, 100, 1148, 680, blue), 200'000);
  EXPECT_EQ(count_pixels(s, 116, 100, 1148, 680, magenta), 0);
  EXPECT_GT(count_pixels(s, 116, 0, 1148, 80, exactly(0x3b82f6)), 200) << "접속 button";

  // Control mode: the veil rgb(10, 30, 70) at alpha 150 over the studio's tile (over its dark
  // tile background: (9, 22, 46)) with the 3-wide blue outline; the other tile stays clear.
  ShotRun connect = screenshot(dir, xvfb.display(), {"--demo", "--tab", "cctv-connect"});
  EXPECT_EQ(connect.exit_code, 0);
  ASSERT_TRUE(connect.picture.ok);
  const auto& c = connect.picture;
  const auto veiled = [](int r, int g, int b) { return std::abs(r - 9) <= 1 && std::abs(g - 22) <= 1 && std::abs(b - 46) <= 1; };
  EXPECT_GT(count_pixels(c, 636, 120, 1148, 420, veiled), 1000);
  EXPECT_GT(count_pixels(c, 636, 120, 1148, 420, exactly(0x3b82f6)), 1000) << "outline";
  EXPECT_EQ(count_pixels(c, 116, 120, 628, 420, veiled), 0);
  EXPECT_EQ(count_pixels(c, 636, 120, 1148, 420, exactly(0xef4444)), 0) << "no LIVE pill while controlled";
}

TEST(MainWindowScreenshot, UnwritablePathIsReportedAndTheWindowCloses) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  test_support::TempDir dir;
  platform::SpawnOptions o;
  o.env["DISPLAY"] = xvfb.display();
  o.env["APPDATA"] = (dir.path() / "ad").string();
  o.env["ProgramData"] = (dir.path() / "pd").string();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  o.stderr_fd = fds[1];
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "file", "x").ok());
  auto done = platform::run_capture(QM_EXE, {"--screenshot", (dir.path() / "file" / "out.png").string()}, o);
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_THAT(err, ::testing::HasSubstr("screenshot failed: "));
}

}  // namespace
