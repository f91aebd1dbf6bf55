// The probe against the host network with the X11 backend on a private Xvfb: the picture it
// saves is what was drawn on the X screen, a wished size picks the nearest mode of the display
// model for the session only, and a black screen fails the brightness check. And a session whose
// X server goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "engine/tcp_stream.h"
#include "host/host_session.h"
#include "host/test_host.h"
#include "host/test_viewer.h"
#include "host/x11_host_backend.h"
#include "platform/display_modes.h"
#include "support/png_file.h"
#include "host/x11_fixture.h"

namespace {

using host_test::probe;
using host_test::ProbeRun;
using host_test::TestHost;
using host_test::X11Fixture;
using ::testing::HasSubstr;

// True when each channel of `actual` is within what the tile codec's JPEG may shift a flat colour.
bool near_colour(std::uint32_t actual, std::uint32_t expected) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>(actual >> shift & 0xff);
    const int e = static_cast<int>(expected >> shift & 0xff);
    if (std::abs(a - e) > 24) return false;
  }
  return true;
}

// The saved picture has `width` x `height` pixels and shows every bar of the pattern at its
// centre and the background below the bars.
void expect_pattern_picture(const ProbeRun& run, int width, int height) {
  const test_support::ReadPng png = test_support::read_png(run.picture);
  ASSERT_TRUE(png.ok);
  ASSERT_EQ(png.width, width);
  ASSERT_EQ(png.height, height);
  for (const auto& bar : test_support::kPatternBars) {
    const int x = bar.x + static_cast<int>(bar.width) / 2;
    const int y = bar.y + static_cast<int>(bar.height) / 2;
    SCOPED_TRACE(testing::Message() << "bar at " << x << "," << y);
    EXPECT_PRED2(near_colour, png.rgb_at(x, y), bar.rgb);
  }
  EXPECT_PRED2(near_colour, png.rgb_at(width - 10, height - 20), test_support::kPatternBackground);
}

// The model of a single-mode server, as the backend would make it, kept here to be looked at.
std::shared_ptr<platform::ModelDisplayModes> model_of_the_screen() {
  const platform::DisplaySize screen{1600, 1000};
  return std::make_shared<platform::ModelDisplayModes>(platform::model_modes_within(screen), screen);
}

host::SessionDevicesFactory x11_with(std::shared_ptr<platform::DisplayModes> modes) {
  host::X11BackendOptions options;
  options.modes = std::move(modes);
  options.modes_are_model = true;
  return host::x11_devices(options);
}

TEST(X11Probe, PictureShowsWhatWasDrawn) {
  X11Fixture f;
  REQUIRE_X(f);
  test_support::draw_test_pattern(f.painter);
  TestHost host(host::x11_devices({}));
  ProbeRun run = probe(host, "owner-key");
  ASSERT_EQ(run.code, 0) << run.report;
  EXPECT_THAT(run.report, HasSubstr("환영: dev-host 1600x1000 메모=[]\n"));
  EXPECT_THAT(run.report, HasSubstr("화면 1600x1000 · 밝은 픽셀 100.0% · "));
  expect_pattern_picture(run, 1600, 1000);
  EXPECT_PRED2(near_colour, test_support::read_png(run.picture).rgb_at(1500, 100), test_support::kPatternBackground);
}

// A still screen costs the host no passes: at 240 frames a second it waits for the screen or the
// pointer to change instead of looking 240 times a second (the probe moves the pointer once a
// second, and the statistics go once a second).
TEST(X11Probe, StillScreenIsNotLookedAtEveryFrame) {
  X11Fixture f;
  REQUIRE_X(f);
  test_support::draw_test_pattern(f.painter);
  auto looks = std::make_shared<std::atomic<int>>(0);
  TestHost host(host::x11_devices({}), 240, [looks](const host::FrameStepTimes& t) {
    if (t.capture.count() > 0) looks->fetch_add(1);
  });
  ProbeRun run = probe(host, "owner-key", {"--hold", "4"});
  ASSERT_EQ(run.code, 0) << run.report;
  // Four seconds of a still screen: before, a look every frame (about 960).
  EXPECT_LT(looks->load(), 100) << "captures asked for";
}

TEST(X11Probe, OwnerWishPicksTheNearestModeForTheSessionOnly) {
  X11Fixture f;
  REQUIRE_X(f);
  test_support::draw_test_pattern(f.painter);
  auto modes = model_of_the_screen();
  TestHost host(x11_with(modes));
  ProbeRun run = probe(host, "owner-key", {"--want", "1300x800"});
  ASSERT_EQ(run.code, 0) << run.report;
  EXPECT_THAT(run.report, HasSubstr("환영: dev-host 1280x800 메모=[1280×800 (요청한 1300×800에 가장 가까운 해상도)]\n"));
  expect_pattern_picture(run, 1280, 800);
  // The session ends after the probe: then the screen has its own size again.
  EXPECT_TRUE(host_test::eventually([&] { return modes->current() == platform::DisplaySize{1600, 1000}; }));
  EXPECT_EQ(modes->changes(), 2);
}

TEST(X11Probe, BlackScreenGivesFour) {
  X11Fixture f({"-br"});  // a black root window, nothing drawn
  REQUIRE_X(f);
  TestHost host(host::x11_devices({}));
  ProbeRun run = probe(host, "owner-key");
  EXPECT_EQ(run.code, 4) << run.report;
  EXPECT_THAT(run.report, HasSubstr("화면 1600x1000 · 밝은 픽셀 0.0% · "));
}

// The X server of the host's desktop ends (its user signed out): the running session ends with
// the reason, a viewer that comes meanwhile hears it instead of a Welcome, and once a display is
// there again the next session shows it.
TEST(X11Probe, ASessionWhoseDisplayEndsSaysWhy) {
  X11Fixture f;
  REQUIRE_X(f);
  TestHost host(host::x11_devices({}));
  const auto connect = [&] {
    auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
    // Bounds the waits below where nothing would come.
    EXPECT_TRUE(socket->set_read_timeout(std::chrono::seconds(30)).ok());
    return std::make_unique<host_test::TestViewer>(std::move(socket), "owner-key", host_test::hello());
  };
  auto viewer = connect();
  ASSERT_TRUE(viewer->next_of<engine::Welcome>().has_value());
  ASSERT_TRUE(viewer->next_of<engine::FrameUpdate>().has_value());

  XCloseDisplay(f.painter);  // the fixture's own connection would end this process with its server
  f.painter = nullptr;
  f.xvfb.reset();
  // The host keeps sending its statistics while a session stays open: a Bye is waited for 30 s.
  // Frames are acknowledged as a viewer does: else the host's window of frames in flight closes,
  // and a host that may not send a frame does not look at its screen.
  std::optional<engine::Bye> bye;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bye && std::chrono::steady_clock::now() < limit) {
    auto message = viewer->next();
    if (!message) break;
    if (auto* b = std::get_if<engine::Bye>(&*message)) bye = *b;
    if (auto* frame = std::get_if<engine::FrameUpdate>(&*message)) viewer->send(engine::FrameAck{frame->frame_no});
  }
  ASSERT_TRUE(bye.has_value()) << "no Bye: the session stayed open";
  EXPECT_EQ(bye->text, engine::kScreenGoneByeText);

  auto meanwhile = connect();
  auto first = meanwhile->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<engine::Bye>(*first));
  EXPECT_EQ(std::get<engine::Bye>(*first).text, engine::kScreenGoneByeText);

  test_support::Xvfb again;  // a new server, and DISPLAY naming it
  ASSERT_FALSE(again.display().empty());
  auto back = connect();
  auto welcome = back->next_of<engine::Welcome>();
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->width, 1600u);
  EXPECT_TRUE(back->next_of<engine::FrameUpdate>().has_value());
  EXPECT_THAT(host.log(), HasSubstr("화면을 읽을 수 없어 'tester' 접속을 끝냈습니다"));
}

// The host's X server ends and another takes its display number before the next viewer comes
// (its user signed out and in again): the first session after it shows the new server's screen,
// whether the old one was killed or ended, and whether a session was streaming then or none was.
TEST(X11Probe, TheFirstSessionAfterTheDisplayCameBackShowsIt) {
  struct Case {
    const char* name;
    int signal;
    bool streaming;
  };
  for (const Case& c : {Case{"killed, no session", SIGKILL, false}, Case{"ended, no session", SIGTERM, false},
                        Case{"killed while a session streams", SIGKILL, true}}) {
    SCOPED_TRACE(c.name);
    X11Fixture f(X11Fixture::Restartable{});
    REQUIRE_X(f);
    test_support::draw_test_pattern(f.painter);
    TestHost host(host::x11_devices({}));
    ASSERT_EQ(probe(host, "owner-key", {"--hold", "1"}).code, 0);

    std::unique_ptr<host_test::TestViewer> viewer;
    if (c.streaming) {
      auto socket = engine::tcp_connect("127.0.0.1", host.port).value();
      ASSERT_TRUE(socket->set_read_timeout(std::chrono::seconds(30)).ok());
      viewer = std::make_unique<host_test::TestViewer>(std::move(socket), "owner-key", host_test::hello());
      ASSERT_TRUE(viewer->next_of<engine::FrameUpdate>().has_value());
    }
    ASSERT_TRUE(f.restart_server(c.signal, "1440x900x24"));
    test_support::draw_test_pattern(f.painter);
    if (viewer) {
      auto bye = viewer->next_of<engine::Bye>();
      ASSERT_TRUE(bye.has_value());
      EXPECT_EQ(bye->text, engine::kScreenGoneByeText);
    }

    ProbeRun run = probe(host, "owner-key", {"--hold", "1"});
    ASSERT_EQ(run.code, 0) << run.report;
    EXPECT_THAT(run.report, HasSubstr("환영: dev-host 1440x900 메모=[]\n"));
    expect_pattern_picture(run, 1440, 900);
  }
}

}  // namespace
