// The X11 host backend against a private Xvfb: pictures, display modes of the model shared by
// sessions, the capture method log line, clipboard without echo, pointer.
#include "host/x11_host_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clipboard.h"
#include "platform/file_util.h"
#include "platform/registry.h"
#include "platform/virtual_display.h"
#include "support/screen_checks.h"
#include "host/x11_fixture.h"
#include "support/x11_monitors.h"

namespace {

using namespace host;
using host_test::X11Fixture;

std::pair<int, int> root_pointer(Display* d) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

TEST(X11HostBackend, ModelModesAreSharedAndRestoredByTheLastSession) {
  X11Fixture f;
  REQUIRE_X(f);
  f.fill(0, 0, 1600, 1000, 0x202020);
  f.fill(1200, 700, 10, 10, 0x00ff00);
  auto factory = x11_devices({});
  auto a = factory();
  auto b = factory();
  ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().message : a.error().message);
  HostBackend& first = *a->backend;
  HostBackend& second = *b->backend;

  auto full = first.capture_frame();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->width, 1600u);
  EXPECT_EQ(test_support::rgb_at(*full, 1205, 705), 0x00ff00u);
  EXPECT_FALSE(first.capture_frame().has_value());  // nothing changed

  EXPECT_EQ(first.set_display_mode(1300, 800), "1280×800 (요청한 1300×800에 가장 가까운 해상도)");
  auto cropped = first.capture_frame();
  ASSERT_TRUE(cropped.has_value());
  EXPECT_EQ(cropped->width, 1280u);
  EXPECT_EQ(cropped->height, 800u);
  EXPECT_EQ(cropped->pixels.size(), 1280u * 800 * 4);
  EXPECT_EQ(second.set_display_mode(1024, 768), "1024×768");
  first.restore_display();
  EXPECT_EQ(second.capture_frame()->width, 1024u);  // still the second session's mode
  second.restore_display();
  EXPECT_EQ(first.capture_frame()->width, 1600u);  // the size from before the first change
  second.restore_display();  // again: nothing

  // The pointer follows the model's mode too.
  EXPECT_EQ(first.set_display_mode(800, 600), "800×600");
  a->input->mouse_move(799, 599);
  ASSERT_TRUE(test_support::eventually([&] { return first.cursor_position() == CursorPosition{799, 599}; }));
  a->input->mouse_move(5000, 5000);
  ASSERT_TRUE(test_support::eventually([&] { return first.cursor_position() == CursorPosition{799, 599}; }));
  first.restore_display();

  EXPECT_NE(f.log().find("[host] 화면 캡처: XShm\n"), std::string::npos);
}

// Three monitors side by side, 9000 x 1000 in all, the middle one primary: the host shows that
// monitor alone, and the pointer's positions are that monitor's, both ways.
TEST(X11HostBackend, OnlyThePrimaryMonitorIsShown) {
  X11Fixture f({"-screen", "0", "9000x1000x24"});
  REQUIRE_X(f);
  f.fill(0, 0, 9000, 1000, 0xff0000);
  f.fill(3000, 0, 3000, 1000, 0x00ff00);
  f.fill(3100, 100, 10, 10, 0x0000ff);
  test_support::add_monitor(f.painter, "LEFT", {0, 0, 3000, 1000}, false);
  test_support::add_monitor(f.painter, "MIDDLE", {3000, 0, 3000, 1000}, true);
  test_support::add_monitor(f.painter, "RIGHT", {6000, 0, 3000, 1000}, false);
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "XGetImage");
    X11BackendOptions options;
    options.use_shm = shm;
    auto devices = x11_devices(options)();
    ASSERT_TRUE(devices.ok()) << devices.error().message;
    auto frame = devices->backend->capture_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 3000u);
    EXPECT_EQ(frame->height, 1000u);
    EXPECT_EQ(test_support::rgb_at(*frame, 0, 0), 0x00ff00u);
    EXPECT_EQ(test_support::rgb_at(*frame, 2999, 999), 0x00ff00u);
    EXPECT_EQ(test_support::rgb_at(*frame, 105, 105), 0x0000ffu);

    devices->input->mouse_move(105, 105);
    ASSERT_TRUE(test_support::eventually(
        [&] { return devices->backend->cursor_position() == CursorPosition{105, 105}; }));
    EXPECT_EQ(root_pointer(f.painter), (std::pair{3105, 105}));
    devices->input->mouse_move(-50, 5000);
    ASSERT_TRUE(test_support::eventually(
        [&] { return devices->backend->cursor_position() == CursorPosition{0, 999}; }));
  }
}

TEST(X11HostBackend, WithoutMitShmCaptureFallsBackAndLogsOnce) {
  X11Fixture f({"-extension", "MIT-SHM"});
  REQUIRE_X(f);
  auto devices = x11_devices({})();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(devices->backend->capture_frame().has_value());
  EXPECT_EQ(f.log(), "[host] 화면 캡처: XGetImage (the X server has no MIT-SHM)\n");
}

TEST(X11HostBackend, ClipboardBothWaysWithoutEcho) {
  X11Fixture f;
  REQUIRE_X(f);
  auto devices = x11_devices({})();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  HostBackend& backend = *devices->backend;
  auto other = platform::open_x11_clipboard();  // another program on the same desktop
  ASSERT_TRUE(other.ok());

  devices->input->set_clipboard_text("héllo 한국");
  ASSERT_TRUE(test_support::eventually([&] { return (*other)->read_text() == "héllo 한국"; }));
  EXPECT_EQ(backend.read_clipboard_change(), std::nullopt);  // not sent back to the viewer

  (*other)->write_text("한국 → viewer");
  std::optional<std::string> change;
  ASSERT_TRUE(test_support::eventually([&] { return (change = backend.read_clipboard_change()).has_value(); }));
  EXPECT_EQ(change, "한국 → viewer");
  EXPECT_EQ(backend.read_clipboard_change(), std::nullopt);

  // Bytes that are not UTF-8 reach the viewer repaired, rather than making it refuse the message.
  (*other)->write_text("bad \xff\xfe");
  ASSERT_TRUE(test_support::eventually([&] { return (change = backend.read_clipboard_change()).has_value(); }));
  EXPECT_EQ(change, "bad \uFFFD\uFFFD");
}

// A desktop whose X server went away (its user's session ended) while a session's devices were open:
// the devices and their factory are still dropped, the clipboard's thread ended and every
// connection let go, rather than waiting for ever on the server that is gone.
TEST(X11HostBackend, DroppedAfterTheServerWentAway) {
  X11Fixture f;
  REQUIRE_X(f);
  auto factory = x11_devices({});
  auto devices = factory();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  ASSERT_TRUE(devices->backend->capture_frame().has_value());
  devices->input->set_clipboard_text("served by the clipboard's thread");
  XCloseDisplay(f.painter);  // a connection of its own would end the process when its server goes
  f.painter = nullptr;
  f.xvfb.reset();
  // The pointer can no longer be told once the backend's connections found their server gone.
  EXPECT_TRUE(test_support::eventually([&] { return !devices->backend->cursor_position().has_value(); }));
  devices = core::not_found("dropped");
  factory = nullptr;
}

TEST(X11HostBackend, VirtualDisplayWritesTheClampedRateAndClosesOnRestore) {
  X11Fixture f;
  REQUIRE_X(f);
  test_support::ScopedEnv registry("QUILLMERE_REGISTRY_DIR", (f.dir.path() / "reg").string());
  auto devices = x11_devices({})();
  ASSERT_TRUE(devices.ok());
  HostBackend& backend = *devices->backend;
  EXPECT_EQ(backend.ensure_virtual_display(false, 1280, 720), std::nullopt);  // a screen exists: nothing
  platform::system_software_devices().set_outcome(platform::ModelSoftwareDevices::Outcome::Ready);
  EXPECT_EQ(backend.ensure_virtual_display(true, 1280, 720), "가상 모니터");
  auto hz = platform::Registry::get(platform::Hive::LocalMachine, "SOFTWARE\\Quillmere\\vdd\\2", "hz");
  ASSERT_TRUE(hz.ok() && hz->has_value());
  EXPECT_EQ(std::get<std::uint32_t>(**hz), 60u);  // stream_fps 0 means 60
  EXPECT_TRUE(platform::system_virtual_display().exists());
  backend.restore_display();
  EXPECT_FALSE(platform::system_virtual_display().exists());
  platform::system_software_devices().set_outcome(platform::ModelSoftwareDevices::Outcome::DriverMissing);
}

}  // namespace
