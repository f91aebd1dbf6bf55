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
#include "support/temp_env.h"
#include "support/screen_checks.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace host;

struct X11Fixture {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  std::unique_ptr<test_support::Xvfb> xvfb;

  // Kept open: the server resets (and clears its screen) when its last client leaves.
  Display* painter = nullptr;

  explicit X11Fixture(std::vector<std::string> args = {}) {
    if (test_support::Xvfb::available()) xvfb = std::make_unique<test_support::Xvfb>(args);
    if (ready()) painter = XOpenDisplay(nullptr);
  }
  ~X11Fixture() {
    if (painter) XCloseDisplay(painter);
  }
  bool ready() const { return xvfb && !xvfb->display().empty(); }

  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    Display* d = painter;
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, w, h);
    XFreeGC(d, gc);
    XSync(d, False);
  }
  std::string log() { return platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or(""); }
};

#define REQUIRE_X(f) \
  if (!(f).ready()) GTEST_SKIP() << "no Xvfb"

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
