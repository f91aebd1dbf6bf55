// The host's X11 pieces against a private Xvfb: capture, input, clipboard, cursor, modes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "platform/clipboard.h"
#include "platform/cursor.h"
#include "platform/display_connection.h"
#include "platform/display_modes.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "platform/window_picture.h"
#include "support/screen_checks.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include "platform/linux/x11_connection.h"
#undef Status

namespace {

using namespace platform;

#define REQUIRE_XVFB(x)                                            \
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "no Xvfb"; \
  ASSERT_FALSE((x).display().empty())

// A client of the test's own: draws on the root window and owns a small window for input.
class Painter {
 public:
  // As the program does at start: Xlib made thread-safe before the first connection.
  Painter() : d_((platform::prepare_display_connections(), XOpenDisplay(nullptr))) {}
  ~Painter() { XCloseDisplay(d_); }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }
  Display* display() { return d_; }

 private:
  Display* d_;
};

TEST(X11Capture, XShmGivesTheFirstFrameThenOnlyChanges) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  painter.fill(10, 20, 30, 40, 0x123456);
  auto shm = open_xshm_capturer();
  ASSERT_TRUE(shm.ok()) << shm.error().message;
  auto first = (*shm)->capture();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->width, 1600u);
  EXPECT_EQ((*first)->height, 1000u);
  EXPECT_EQ(test_support::rgb_at(**first, 15, 25), 0x123456u);
  EXPECT_FALSE((*shm)->capture()->has_value());
  painter.fill(100, 100, 2, 2, 0xff0000);
  std::optional<ScreenFrame> next;
  ASSERT_TRUE(test_support::eventually([&] { return (next = (*shm)->capture().value()).has_value(); }));
  EXPECT_EQ(test_support::rgb_at(*next, 101, 101), 0xff0000u);

  auto plain = open_xgetimage_capturer();
  ASSERT_TRUE(plain.ok());
  for (int i = 0; i < 2; ++i) {
    auto f = (*plain)->capture();
    ASSERT_TRUE(f.ok() && f->has_value());  // every call a picture
    EXPECT_EQ(test_support::rgb_at(**f, 101, 101), 0xff0000u);
  }

  // A picture may live in the capturer's shared memory: it outlives the capturer, and a copy
  // owns its bytes.
  const std::optional<ScreenFrame> copy = next;
  shm->reset();
  EXPECT_EQ(test_support::rgb_at(*next, 101, 101), 0xff0000u);
  next.reset();
  EXPECT_EQ(test_support::rgb_at(*copy, 15, 25), 0x123456u);
}

// The XShm capturer copies only what was drawn since a buffer last held the picture: with
// pictures given back in the order the host gives them back (the one before last), every picture
// is still the whole screen as XGetImage sees it, and tells where it may differ from the one
// before it.
TEST(X11Capture, XShmCopiesOnlyDamageIntoBuffersGivenBack) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  painter.fill(0, 0, 1600, 1000, 0x203040);
  auto shm = open_xshm_capturer();
  ASSERT_TRUE(shm.ok()) << shm.error().message;
  auto plain = open_xgetimage_capturer();
  ASSERT_TRUE(plain.ok());
  auto first = (*shm)->capture();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_FALSE((*first)->changed_areas.has_value());  // the first picture: anything may differ
  std::optional<ScreenFrame> previous = std::move(**first);
  struct Fill {
    int x, y;
    unsigned w, h;
    unsigned long rgb;
  };
  const Fill fills[] = {{100, 100, 50, 40, 0xff0000}, {1500, 900, 100, 100, 0x00ff00}, {101, 101, 10, 10, 0x0000ff},
                        {0, 0, 1600, 2, 0xffffff},    {700, 300, 200, 200, 0x808000}, {750, 350, 20, 20, 0x00ffff},
                        {0, 0, 1600, 1000, 0x101010}, {1599, 999, 1, 1, 0x123456}};
  for (const Fill& f : fills) {
    SCOPED_TRACE(testing::Message() << "fill at " << f.x << "," << f.y);
    painter.fill(f.x, f.y, f.w, f.h, f.rgb);
    std::optional<ScreenFrame> next;
    ASSERT_TRUE(test_support::eventually([&] { return (next = (*shm)->capture().value()).has_value(); }));
    auto truth = (*plain)->capture();
    ASSERT_TRUE(truth.ok() && truth->has_value());
    ASSERT_EQ(next->pixels.size(), (*truth)->pixels.size());
    EXPECT_TRUE(next->pixels == (*truth)->pixels);
    ASSERT_TRUE(next->changed_areas.has_value());
    bool covered = false;
    for (const ScreenRect& r : *next->changed_areas)
      covered |= r.x <= f.x && r.y <= f.y && r.x + static_cast<int>(r.width) >= f.x + static_cast<int>(f.w) &&
                  r.y + static_cast<int>(r.height) >= f.y + static_cast<int>(f.h);
    EXPECT_TRUE(covered);
    (*shm)->recycle(std::move(*previous));
    previous = std::move(next);
  }
}

TEST(X11Capture, WithoutMitShmTheFallbackIsLoggedOnce) {
  test_support::Xvfb xvfb({"-extension", "MIT-SHM"});
  REQUIRE_XVFB(xvfb);
  // A client that stays: when the failed XShm open closes the only other one, the server would
  // reset, and the XGetImage open could meet it half-way.
  Painter painter;
  core::FakeClock clock;
  std::vector<std::string> reports;
  auto capture = make_screen_capture({}, true, clock, [&](std::string_view m, std::optional<std::string> e) {
    reports.push_back(std::string(m) + (e ? " (" + *e + ")" : ""));
  });
  for (int i = 0; i < 4; ++i) {
    auto frame = capture->capture();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 1600u);
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"XGetImage (the X server has no MIT-SHM)"}));
}

TEST(X11Input, PointerButtonsWheelAndKeysReachAWindow) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  Display* d = painter.display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1600, 1000, 0, 0, 0);
  XSelectInput(d, w, PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask);
  XMapWindow(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  // The pointer moves on a model screen of 800 x 500 in the top-left part of the real one.
  auto injector = open_xtest_injector({}, [] { return ScreenRect{0, 0, 800, 500}; });
  ASSERT_TRUE(injector.ok()) << injector.error().message;
  InputInjector& in = **injector;
  in.mouse_move(-5, 99999);
  in.mouse_button(0, true);
  in.mouse_button(0, false);
  in.mouse_button(3, true);  // no such button: ignored both ways
  in.mouse_button(3, false);
  in.wheel(0, 60);
  in.wheel(0, 60);  // a whole notch now
  in.key(0x41, true);  // 'A'
  in.key(0x41, false);
  in.key(0x07, true);  // no keysym: ignored

  struct Seen {
    int x = -1, y = -1;
    std::vector<unsigned> presses, releases;
    std::vector<std::string> keys;
  } seen;
  test_support::eventually([&] {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MotionNotify) seen.x = e.xmotion.x, seen.y = e.xmotion.y;
      if (e.type == ButtonPress) seen.presses.push_back(e.xbutton.button);
      if (e.type == ButtonRelease) seen.releases.push_back(e.xbutton.button);
      if (e.type == KeyPress || e.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        seen.keys.push_back(std::string(e.type == KeyPress ? "+" : "-") + XKeysymToString(sym));
      }
    }
    return seen.keys.size() >= 2;
  });
  EXPECT_EQ(seen.x, 0);
  EXPECT_EQ(seen.y, 499);
  EXPECT_EQ(seen.presses, (std::vector<unsigned>{1, 4}));
  EXPECT_EQ(seen.releases, (std::vector<unsigned>{1, 4}));
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"+a", "-a"}));

  auto cursor = open_x11_cursor_reader();
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ((*cursor)->position(), (std::pair{0, 499}));
  EXPECT_LE((*cursor)->shape(), 12);
}

// The position follows every way the pointer moves (absolute, window-relative and relative
// warps, synthetic motion) from the server's record, without asking the server again.
TEST(X11Cursor, PositionFollowsWarpsAndSyntheticMotion) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  Display* d = painter.display();
  const Window root = DefaultRootWindow(d);
  XWarpPointer(d, None, root, 0, 0, 0, 0, 20, 30);
  const Window window = XCreateSimpleWindow(d, root, 100, 50, 300, 200, 0, 0, 0);
  XSelectInput(d, window, PointerMotionMask);  // motion taken by a window on its way to the root
  XMapWindow(d, window);
  XSync(d, False);
  auto cursor = open_x11_cursor_reader();
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ((*cursor)->position(), (std::pair{20, 30}));
  auto injector = open_xtest_injector({}, [] { return ScreenRect{0, 0, 800, 500}; });
  ASSERT_TRUE(injector.ok());

  struct Move {
    const char* how;
    std::function<void()> move;
    std::pair<int, int> expected;
  };
  const std::vector<Move> moves = {
      {"warp on the root", [&] { XWarpPointer(d, None, root, 0, 0, 0, 0, 640, 480); }, {640, 480}},
      {"warp into a window", [&] { XWarpPointer(d, None, window, 0, 0, 0, 0, 10, 20); }, {110, 70}},
      {"relative warp", [&] { XWarpPointer(d, None, None, 0, 0, 0, 0, -5, 7); }, {105, 77}},
      {"synthetic motion", [&] { (*injector)->mouse_move(3, 499); }, {3, 499}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.how);
    m.move();
    XSync(d, False);
    EXPECT_TRUE(test_support::eventually([&] { return (*cursor)->position() == m.expected; }));
  }
}

// The shape follows the cursor the screen shows, read again when the server reports a new one.
TEST(X11Cursor, ShapeFollowsTheNamedCursor) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  Display* d = painter.display();
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 20, 20);
  auto cursor = open_x11_cursor_reader();
  ASSERT_TRUE(cursor.ok());
  (void)(*cursor)->shape();
  for (const auto& [name, code] : {std::pair{"xterm", 2}, std::pair{"hand2", 3}, std::pair{"watch", 4}}) {
    SCOPED_TRACE(name);
    const Cursor named = XCreateFontCursor(d, 2);
    XFixesSetCursorName(d, named, name);
    XDefineCursor(d, DefaultRootWindow(d), named);
    XSync(d, False);
    EXPECT_TRUE(test_support::eventually([&] { return (*cursor)->shape() == code; }));
    XFreeCursor(d, named);
  }
}

TEST(X11Clipboard, TextGoesBothWaysAndIsNotEchoed) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  auto host = open_x11_clipboard();
  auto other = open_x11_clipboard();  // stands in for another program
  ASSERT_TRUE(host.ok() && other.ok());
  const std::string text = "héllo 한국";

  const std::uint32_t seq = (*host)->write_text(text);
  EXPECT_EQ((*host)->sequence(), seq);
  ASSERT_TRUE(test_support::eventually([&] { return (*other)->read_text() == text; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((*host)->sequence(), seq);  // its own change is not counted twice

  (*other)->write_text("from the other side");
  ASSERT_TRUE(test_support::eventually([&] { return (*host)->sequence() != seq; }));
  ASSERT_TRUE(test_support::eventually([&] { return (*host)->read_text() == "from the other side"; }));
}

// The process-wide clipboard is never dropped, so its owner thread still runs while the process
// exits and destroys its static objects: the exit is clean (and, under ThreadSanitizer, free of
// races with that destruction).
TEST(X11Clipboard, OwnerThreadStillRunningAtExit) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  prepare_display_connections();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto clipboard = open_x11_clipboard();
    if (!clipboard.ok()) ::_exit(2);
    Clipboard* kept = clipboard->release();  // as system_clipboard keeps it
    for (int i = 0; i < 20; ++i) {
      kept->write_text("text " + std::to_string(i));  // keeps the owner thread busy
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(X11DisplayModes, XvfbOffersItsOneMode) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  auto modes = open_xrandr_display_modes();
  ASSERT_TRUE(modes.ok()) << modes.error().message;
  EXPECT_EQ((*modes)->current(), (DisplaySize{1600, 1000}));
  auto list = (*modes)->modes();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), (DisplaySize{1600, 1000}));
  EXPECT_TRUE((*modes)->set_mode({1600, 1000}).ok());
  EXPECT_FALSE((*modes)->set_mode({123, 45}).ok());
}


// A window of the test's own, mapped, with the default visual.
Window mapped_window(Display* d, int width, int height) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, 0, 0);
  XMapWindow(d, w);
  XSync(d, False);
  return w;
}

TEST(X11WindowPicture, PutsOnlyTheGivenRectanglesOfItsBuffer) {
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  Display* d = painter.display();
  const Window w = mapped_window(d, 64, 48);
  auto picture = open_window_picture(d, w);
  ASSERT_TRUE(picture.ok()) << picture.error().message;
  auto buffer = (*picture)->buffer(64, 48);
  ASSERT_TRUE(buffer.ok()) << buffer.error().message;
  const std::size_t pitch = (*picture)->pitch();
  ASSERT_GE(pitch, 64u * 4);
  // B, G, R, X: the whole buffer red, then a blue square; only the square and a red strip go.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool square = x >= 8 && x < 24 && y >= 8 && y < 24;
      std::uint8_t* p = *buffer + y * pitch + x * 4;
      p[0] = square ? 0xff : 0;
      p[1] = 0;
      p[2] = square ? 0 : 0xff;
      p[3] = 0;
    }
  ASSERT_TRUE((*picture)->put({{8, 8, 16, 16}, {40, 0, 8, 48}}).ok());
  XImage* image = XGetImage(d, w, 0, 0, 64, 48, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(XGetPixel(image, 10, 10) & 0xffffff, 0x0000ffu);  // the square
  EXPECT_EQ(XGetPixel(image, 44, 30) & 0xffffff, 0xff0000u);  // the strip
  EXPECT_EQ(XGetPixel(image, 30, 30) & 0xffffff, 0x000000u);  // never put: the window's black
  XDestroyImage(image);
  // A rectangle reaching past the buffer is cut to it; a new size gives a buffer of that size.
  EXPECT_TRUE((*picture)->put({{60, 40, 100, 100}}).ok());
  ASSERT_TRUE((*picture)->buffer(32, 16).ok());
  EXPECT_GE((*picture)->pitch(), 32u * 4);
  XDestroyWindow(d, w);
}

// Every pixel of the window's `width` x `height` is 0xRRGGBB `rgb`.
::testing::AssertionResult window_all(Display* d, Window w, int width, int height, unsigned long rgb) {
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return ::testing::AssertionFailure() << "the window cannot be read";
  int wrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) wrong += (XGetPixel(image, x, y) & 0xffffff) != rgb;
  XDestroyImage(image);
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels are not " << std::hex << rgb;
}

void fill(std::uint8_t* buffer, std::size_t pitch, int width, int height, std::uint32_t rgb) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) std::memcpy(buffer + y * pitch + x * 4, &rgb, 4);  // B, G, R, X
}

TEST(X11WindowPicture, AWriteAfterAPutNeverShowsInIt) {
  // The server copies a put from the shared buffer after put() returned: the buffer handed out
  // next must not be written while it may still be read.
  test_support::Xvfb xvfb;
  REQUIRE_XVFB(xvfb);
  Painter painter;
  Display* d = painter.display();
  constexpr int kWidth = 1600, kHeight = 1000;
  const Window w = mapped_window(d, kWidth, kHeight);
  auto picture = open_window_picture(d, w);
  ASSERT_TRUE(picture.ok()) << picture.error().message;
  for (const std::uint32_t rgb : {0xff0000u, 0x00ff00u, 0x0000ffu}) {
    SCOPED_TRACE(rgb);
    auto buffer = (*picture)->buffer(kWidth, kHeight);
    ASSERT_TRUE(buffer.ok()) << buffer.error().message;
    fill(*buffer, (*picture)->pitch(), kWidth, kHeight, rgb);
    ASSERT_TRUE((*picture)->put({{0, 0, kWidth, kHeight}}).ok());
    // The next picture is written at once; until it is put, the window shows this one whole.
    ASSERT_TRUE((buffer = (*picture)->buffer(kWidth, kHeight)).ok());
    fill(*buffer, (*picture)->pitch(), kWidth, kHeight, 0xffffff);
    EXPECT_TRUE(window_all(d, w, kWidth, kHeight, rgb));
  }
  // Made ahead for a new size, the buffer is there for the next change.
  ASSERT_TRUE((*picture)->prepare(64, 48).ok());
  EXPECT_GE((*picture)->pitch(), 64u * 4);
  XDestroyWindow(d, w);
}

TEST(X11RequestNumbers, AreReachedAcrossTheirWrapAround) {
  struct Case {
    unsigned long processed, serial;
    bool reached;
  };
  constexpr unsigned long kLast = ~0ul;
  for (const Case& c : {Case{5, 5, true}, Case{6, 5, true}, Case{4, 5, false}, Case{0, kLast, true},
                        Case{3, kLast - 2, true}, Case{kLast, 0, false}, Case{kLast - 1, kLast, false}}) {
    SCOPED_TRACE(std::to_string(c.processed) + " " + std::to_string(c.serial));
    EXPECT_EQ(x11::serial_reached(c.processed, c.serial), c.reached);
  }
}

TEST(X11WindowPicture, NotOfferedWithoutSharedMemory) {
  test_support::Xvfb xvfb({"-extension", "MIT-SHM"});
  REQUIRE_XVFB(xvfb);
  Painter painter;
  const Window w = mapped_window(painter.display(), 16, 16);
  auto picture = open_window_picture(painter.display(), w);
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.error().kind, core::ErrorKind::Unsupported);
}

}  // namespace
