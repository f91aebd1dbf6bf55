// quillmere-xscene: draws a desktop-like picture (a gradient wallpaper, flat window panels with
// text, a photo-like noisy region, a task bar) on the root window of DISPLAY and keeps changing
// it 240 times a second on an absolute schedule, for the streaming benchmark:
//
//   quillmere-xscene scroll     the whole picture moves up 12 pixels a frame
//   quillmere-xscene alternate  two different full pictures in turn
//   quillmere-xscene small      a 200 x 200 area changes every frame, the rest stays
//   quillmere-xscene idle       drawn once, then nothing changes
//
// The pictures live in server-side pixmaps, so a frame costs the X server one copy and the
// client nothing. Runs until SIGINT or SIGTERM; prints "drawn" once the first picture is up.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/desktop_frame.h"

namespace {

constexpr long kFrameNanos = 1'000'000'000L / 240;
constexpr int kScrollStep = 12;
constexpr int kSmallSide = 200;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// The picture of desktop_frame with real text lines drawn over its document window; `variant`
// shifts the colours and the words so that two variants differ everywhere.
Pixmap make_picture(Display* d, Window root, int width, int height, int variant) {
  std::vector<std::uint8_t> pixels = desktop_frame(static_cast<std::uint32_t>(width),
                                                   static_cast<std::uint32_t>(height));
  if (variant != 0)
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = static_cast<std::uint8_t>(255 - pixels[i]);
      pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] ^ 0x55);
    }
  const int screen = DefaultScreen(d);
  Pixmap pixmap = XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                static_cast<unsigned>(DefaultDepth(d, screen)));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                               ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, width * 4);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  // A text window below the photo: a flat panel with a title bar and lines of real text.
  const int tx = width * 3 / 5, ty = height * 73 / 100, tw = width / 3, th = height / 5;
  XSetForeground(d, gc, variant == 0 ? 0xf4f4f4 : 0x2a2a30);
  XFillRectangle(d, pixmap, gc, tx, ty, static_cast<unsigned>(tw), static_cast<unsigned>(th));
  XSetForeground(d, gc, variant == 0 ? 0x3c78b4 : 0xb4783c);
  XFillRectangle(d, pixmap, gc, tx, ty, static_cast<unsigned>(tw), 24);
  XRectangle clip{static_cast<short>(tx + 8), static_cast<short>(ty + 28), static_cast<unsigned short>(tw - 16),
                  static_cast<unsigned short>(th - 32)};
  XSetClipRectangles(d, gc, 0, 0, &clip, 1, Unsorted);
  XSetForeground(d, gc, variant == 0 ? 0x202020 : 0xe0e0e0);
  const std::string words = variant == 0 ? "The quick brown fox jumps over the lazy dog; 0123456789 "
                                         : "Pack my box with five dozen liquor jugs! ABCDEFGHIJ ";
  for (int y = ty + 42, line = 0; y < ty + th; y += 15, ++line) {
    const std::string text = words.substr(static_cast<std::size_t>(line % 7)) + words;
    XDrawString(d, pixmap, gc, tx + 10, y, text.c_str(), static_cast<int>(text.size()));
  }
  XFreeGC(d, gc);
  return pixmap;
}

void sleep_until(const timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0 && !stop_requested) {
  }
}

timespec plus_nanos(timespec t, long long nanos) {
  const long long total = t.tv_nsec + nanos;
  t.tv_sec += static_cast<time_t>(total / 1'000'000'000LL);
  t.tv_nsec = static_cast<long>(total % 1'000'000'000LL);
  return t;
}

long long nanos_between(const timespec& a, const timespec& b) {
  return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1'000'000'000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "";
  if (scene != "scroll" && scene != "alternate" && scene != "small" && scene != "idle") {
    std::fprintf(stderr, "usage: quillmere-xscene scroll|alternate|small|idle\n");
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "quillmere-xscene: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);

  // Scroll copies a window of the doubled picture; the others use the first (and second) picture.
  Pixmap first = make_picture(d, root, width, height, 0);
  Pixmap second = make_picture(d, root, width, height, 1);
  Pixmap doubled = 0;
  if (scene == "scroll") {
    doubled = XCreatePixmap(d, root, static_cast<unsigned>(width), static_cast<unsigned>(height * 2),
                            static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    XCopyArea(d, first, doubled, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
    XCopyArea(d, first, doubled, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, height);
  }
  XCopyArea(d, first, root, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  XSync(d, False);
  std::printf("quillmere-xscene: %s drawn on %s (%dx%d)\n", scene.c_str(), DisplayString(d), width, height);
  std::fflush(stdout);

  // The small area sits on the photo-like region, where its content is least like its neighbours.
  const int sx = width * 3 / 5 + 40, sy = height / 5 + 40;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long frame = 0;
  while (!stop_requested) {
    if (scene == "idle") {
      pause();
      continue;
    }
    ++frame;
    if (scene == "scroll") {
      const int offset = static_cast<int>((frame * kScrollStep) % height);
      XCopyArea(d, doubled, root, gc, 0, offset, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
    } else if (scene == "alternate") {
      XCopyArea(d, frame % 2 ? second : first, root, gc, 0, 0, static_cast<unsigned>(width),
                static_cast<unsigned>(height), 0, 0);
    } else {
      // A 200 x 200 piece of the other picture, taken from a place that moves every frame.
      const int ox = static_cast<int>((frame * 7) % (width - kSmallSide));
      const int oy = static_cast<int>((frame * 5) % (height - kSmallSide));
      XCopyArea(d, frame % 2 ? second : first, root, gc, ox, oy, kSmallSide, kSmallSide, sx, sy);
    }
    XSync(d, False);
    // The next frame keeps the absolute schedule; frames that are already late are skipped.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long due = nanos_between(start, now) / kFrameNanos + 1;
    if (due > frame) frame = due - 1;
    sleep_until(plus_nanos(start, (frame + 1) * kFrameNanos));
  }
  XFreePixmap(d, first);
  XFreePixmap(d, second);
  if (doubled) XFreePixmap(d, doubled);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
