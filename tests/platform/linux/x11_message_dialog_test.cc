#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_message_dialog.h"
#include "platform/message_box.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace {

// Lines break at the last space within the width and at the text's own breaks; a word wider than
// a line breaks between characters, never inside one (a Hangul syllable is three bytes).
TEST(MessageDialog, WrapsAtSpacesThenBetweenCharacters) {
  auto ten_a_character = [](std::string_view s) {
    int characters = 0;
    for (unsigned char c : s) characters += (c & 0xC0) != 0x80;
    return characters * 10;
  };
  const struct Case {
    const char* name;
    const char* text;
    int width;
    std::vector<std::string> lines;
  } cases[] = {
      {"fits", "가나 다라", 100, {"가나 다라"}},
      {"at the last space that fits", "가나다 라마 바사아자", 60, {"가나다 라마", "바사아자"}},
      {"its own breaks, an empty line kept", "첫 줄\n\n셋째 줄", 100, {"첫 줄", "", "셋째 줄"}},
      {"a word wider than a line", "가나다라마바사 아", 30, {"가나다", "라마바", "사 아"}},
      {"narrower than one character", "가나", 5, {"가", "나"}},
      {"spaces at a break go", "ab   cd", 20, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::x11::wrap_text(c.text, c.width, ten_a_character), c.lines);
  }
}

// The title in _NET_WM_NAME of a viewable top-level window.
std::optional<Window> window_titled(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
        XGetWindowProperty(d, children[i], name, 0, 1024, False, utf8, &type, &format, &items, &after, &value) ==
            Success &&
        value != nullptr && std::string(reinterpret_cast<char*>(value), items) == title)
      found = children[i];
    if (value) XFree(value);
  }
  if (children) XFree(children);
  return found;
}

// Rows of the window that hold text-dark pixels, counted as bands: one per line of text (and the
// button's label).
int text_bands(Display* d, Window w, int width, int height) {
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return 0;
  int bands = 0;
  bool in_band = false;
  for (int y = 0; y < height; ++y) {
    bool dark = false;
    for (int x = 0; x < width && !dark; ++x) dark = (XGetPixel(image, x, y) & 0xff) < 0x60;
    if (dark && !in_band) ++bands;
    in_band = dark;
  }
  XDestroyImage(image);
  return bands;
}

// Where no dialog program is installed, the box is a dialog of its own: its title in UTF-8, its
// Korean text drawn on several lines within a small screen, and Enter closes it.
TEST(MessageDialog, ShowsTheTextWrappedWithinTheScreenAndClosesOnEnter) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb({}, "640x480x24");
  ASSERT_FALSE(xvfb.display().empty());
  test_support::TempDir no_programs;
  test_support::ScopedEnv path("PATH", no_programs.path().string());
  const std::string title = "Quillmere 알림";
  const std::string text =
      "Quillmere를 시작하지 않습니다: 이 사용자만 쓰는 데이터 폴더가 없습니다. 임시 폴더 /tmp 의 Quillmere 와 "
      "Quillmere-1000 을 다른 계정이 먼저 만들었습니다. LOCALAPPDATA 나 HOME 을 이 사용자만 쓰는 폴더로 정하세요.";
  std::atomic<bool> closed{false};
  std::thread box([&] {
    platform::show_message_box(title, text, platform::MessageIcon::Warning);
    closed = true;
  });

  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  std::optional<Window> dialog;
  for (int i = 0; i < 600 && !dialog && !closed; ++i) {
    dialog = window_titled(d, title);
    if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!dialog) {
    box.join();
    XCloseDisplay(d);
    FAIL() << "no window titled " << title;
  }
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(d, *dialog, &attributes));
  EXPECT_GE(attributes.x, 0);
  EXPECT_LE(attributes.x + attributes.width, 640);
  EXPECT_LE(attributes.y + attributes.height, 480);
  int bands = 0;
  for (int i = 0; i < 200 && bands < 4; ++i) {  // drawn at its first exposure
    bands = text_bands(d, *dialog, attributes.width, attributes.height);
    if (bands < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(bands, 4) << "three lines of text and the button's label";

  XEvent enter{};
  enter.xkey.type = KeyPress;
  enter.xkey.display = d;
  enter.xkey.window = *dialog;
  enter.xkey.root = DefaultRootWindow(d);
  enter.xkey.same_screen = True;
  enter.xkey.keycode = XKeysymToKeycode(d, XK_Return);
  XSendEvent(d, *dialog, False, KeyPressMask, &enter);
  XFlush(d);
  box.join();
  EXPECT_TRUE(closed);
  XSync(d, False);
  EXPECT_FALSE(window_titled(d, title).has_value());
  XCloseDisplay(d);
}

}  // namespace
