// The viewer kept open while the host's X server ends and another takes its display number (the
// host's user signed out and in again): the real reconnect loop against the real host with the X11
// backend, through the stand-in server and relay, shows the new server's screen.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "viewer/end_to_end.h"
#include "host/x11_host_backend.h"
#include "platform/display_connection.h"
#include "support/xvfb.h"
#include "support/x11_pattern.h"  // last: Xlib's macros

namespace viewer {
namespace {

using host_test::eventually;

// Whether the viewer's picture is `width` x `height` and shows the colour bars (within JPEG error).
bool shows_pattern(SharedScreen& shared, std::uint32_t width, std::uint32_t height) {
  shared.decoder.decode_now();
  std::lock_guard lock(shared.mu);
  const engine::RemoteScreen& s = shared.screen;
  if (s.width != width || s.height != height || s.pixels.size() != std::size_t{width} * height * 4) return false;
  for (const test_support::PatternBar& bar : test_support::kPatternBars) {
    const std::size_t p = (std::size_t{bar.y + bar.height / 2} * width + bar.x + bar.width / 2) * 4;
    const int want[3] = {static_cast<int>(bar.rgb >> 16 & 0xff), static_cast<int>(bar.rgb >> 8 & 0xff),
                         static_cast<int>(bar.rgb & 0xff)};
    for (int c = 0; c < 3; ++c)
      if (std::abs(int{s.pixels[p + c]} - want[c]) > 24) return false;
  }
  return true;
}

TEST(ViewerScreenReturn, AViewerKeptOpenShowsTheScreenThatCameBack) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "no Xvfb";
  auto xvfb = test_support::Xvfb::restartable();
  ASSERT_FALSE(xvfb->display().empty());
  platform::prepare_display_connections();  // as the program does before its first connection
  Display* painter = XOpenDisplay(nullptr);  // kept open: the server clears its screen when its last client leaves
  ASSERT_NE(painter, nullptr);
  test_support::draw_test_pattern(painter);

  viewer_test::EndToEnd e(host::x11_devices({}));
  const ViewerOptions o = e.options("host-peer");
  auto found = find_viewer_host(o);
  ASSERT_TRUE(std::holds_alternative<api::Host>(found));
  const api::Host& h = std::get<api::Host>(found);
  ReconnectOptions reconnect;
  // The usual wait after a session outlasts the test: only the tries meant for a screen that went
  // away can bring the picture back.
  reconnect.backoff = [](std::uint32_t) { return std::uint64_t{3'600'000}; };
  viewer_test::RunningViewer v(h, o, viewer_test::connect(e, h, o), reconnect);
  ASSERT_TRUE(eventually([&] { return shows_pattern(*v.shared.screen, 1600, 1000); }));

  XCloseDisplay(painter);  // its own connection would end this process with the server
  xvfb->stop(SIGKILL);
  const std::string gone = std::string("연결이 끊겼습니다 (") + engine::kScreenGoneByeText + ") · 다시 연결하는 중…";
  ASSERT_TRUE(eventually([&] { return v.shared.status->get() == gone; }));
  ASSERT_TRUE(xvfb->restart("1440x900x24"));
  painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  test_support::draw_test_pattern(painter);

  EXPECT_TRUE(eventually([&] { return shows_pattern(*v.shared.screen, 1440, 900); }));
  EXPECT_EQ(v.shared.status->get(), std::nullopt);
  EXPECT_EQ(v.shared.title->get(), "dev-host (dev-host) — 1440×900");
  v.close();
  XCloseDisplay(painter);
}

}  // namespace
}  // namespace viewer
