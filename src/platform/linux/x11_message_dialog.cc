#include "platform/linux/x11_message_dialog.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/linux/x11_xft.h"  // first: see there
#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace platform::x11 {
namespace {

constexpr int kMargin = 20;            // around the text and below the button
constexpr int kMaxTextWidth = 560;     // a line that still reads at a glance, as desktop dialogs keep it
constexpr int kMinWidth = 280;
constexpr int kButtonWidth = 96, kButtonHeight = 30;
constexpr char kButtonText[] = "확인";

int width_of(Display* d, XftFont* font, std::string_view text) {
  XGlyphInfo extents;
  XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &extents);
  return extents.xOff;
}

// The offset just past the character that starts at `at` (UTF-8).
std::size_t next_character(std::string_view s, std::size_t at) {
  ++at;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// Lines of `paragraph` (no line break in it) into `lines`.
void wrap_paragraph(std::string_view paragraph, int width, const std::function<int(std::string_view)>& measure,
                    std::vector<std::string>& lines) {
  std::string line;
  std::size_t start = 0;
  while (start <= paragraph.size()) {
    std::size_t end = paragraph.find(' ', start);
    if (end == std::string_view::npos) end = paragraph.size();
    std::string_view word = paragraph.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    const std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (measure(joined) <= width) {
      line = joined;
      continue;
    }
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
    while (measure(word) > width && next_character(word, 0) < word.size()) {
      std::size_t cut = next_character(word, 0);  // at least one character a line, however wide
      for (std::size_t next = next_character(word, cut); next <= word.size() && measure(word.substr(0, next)) <= width;
           next = next_character(word, next))
        cut = next;
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = word;
  }
  lines.push_back(std::move(line));
}

class Dialog {
 public:
  Dialog(Display* d, XftFont* font, std::string_view caption, std::vector<std::string> lines)
      : d_(d), font_(font), lines_(std::move(lines)) {
    const int screen = DefaultScreen(d);
    visual_ = DefaultVisual(d, screen);
    colormap_ = DefaultColormap(d, screen);
    line_height_ = font->ascent + font->descent + 4;
    int text_width = 0;
    for (const auto& line : lines_) text_width = std::max(text_width, measure(line));
    width_ = std::max(kMinWidth, text_width + 2 * kMargin);
    height_ = kMargin + static_cast<int>(lines_.size()) * line_height_ + kMargin + kButtonHeight + kMargin;
    const int x = std::max(0, (DisplayWidth(d, screen) - width_) / 2);
    const int y = std::max(0, (DisplayHeight(d, screen) - height_) / 2);
    button_x_ = width_ - kMargin - kButtonWidth;
    button_y_ = height_ - kMargin - kButtonHeight;

    XSetWindowAttributes attributes{};
    attributes.background_pixel = pack_pixel(visual_, 246, 246, 246);
    attributes.event_mask =
        ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &attributes);
    name_window(caption);
    XSizeHints* size = XAllocSizeHints();
    size->flags = PPosition | PMinSize | PMaxSize;
    size->x = x;
    size->y = y;
    size->min_width = size->max_width = width_;
    size->min_height = size->max_height = height_;
    XSetWMNormalHints(d, window_, size);
    XFree(size);
    delete_window_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, window_, &delete_window_, 1);

    draw_.reset(XftDrawCreate(d, window_, visual_, colormap_));
    allocate(text_colour_, 0x2000, 0x2000, 0x2000);
    allocate(button_colour_, 0xe400, 0xe400, 0xe400);
    allocate(hover_colour_, 0xcc00, 0xdc00, 0xf400);
    allocate(border_colour_, 0x9000, 0x9000, 0x9000);
    XMapRaised(d, window_);
    XFlush(d);
  }
  ~Dialog() {
    for (XftColor* c : {&text_colour_, &button_colour_, &hover_colour_, &border_colour_})
      XftColorFree(d_, visual_, colormap_, c);
    draw_.reset();
    XDestroyWindow(d_, window_);
    XFlush(d_);
  }
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Handles events until the dialog is closed or the server goes away.
  void run() {
    bool done = false;
    while (!done) {
      while (!done && XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        done = handle(event);
      }
      if (done || connection_lost(d_)) return;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if ((p.revents & (POLLHUP | POLLERR)) != 0 && XPending(d_) == 0) return;
    }
  }

 private:
  int measure(std::string_view text) const { return width_of(d_, font_, text); }

  void allocate(XftColor& colour, unsigned short r, unsigned short g, unsigned short b) {
    XRenderColor value{r, g, b, 0xffff};
    XftColorAllocValue(d_, visual_, colormap_, &value, &colour);
  }

  // The title in UTF-8 for window managers that read _NET_WM_NAME, and in the old properties.
  void name_window(std::string_view caption) {
    const std::string title(caption);
    char* text = const_cast<char*>(title.c_str());
    XClassHint hint{const_cast<char*>("quillmere"), const_cast<char*>("Quillmere")};
    Xutf8SetWMProperties(d_, window_, text, text, nullptr, 0, nullptr, nullptr, &hint);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    Atom dialog = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dialog), 1);
  }

  bool on_button(int x, int y) const {
    return x >= button_x_ && x < button_x_ + kButtonWidth && y >= button_y_ && y < button_y_ + kButtonHeight;
  }

  void paint() {
    XClearWindow(d_, window_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const int baseline = kMargin + static_cast<int>(i) * line_height_ + font_->ascent;
      XftDrawStringUtf8(draw_.get(), &text_colour_, font_, kMargin, baseline,
                        reinterpret_cast<const FcChar8*>(lines_[i].data()), static_cast<int>(lines_[i].size()));
    }
    XftDrawRect(draw_.get(), &border_colour_, button_x_, button_y_, kButtonWidth, kButtonHeight);
    XftDrawRect(draw_.get(), hover_ ? &hover_colour_ : &button_colour_, button_x_ + 1, button_y_ + 1, kButtonWidth - 2,
                kButtonHeight - 2);
    const int label = measure(kButtonText);
    const int baseline = button_y_ + (kButtonHeight + font_->ascent - font_->descent) / 2;
    XftDrawStringUtf8(draw_.get(), &text_colour_, font_, button_x_ + (kButtonWidth - label) / 2, baseline,
                      reinterpret_cast<const FcChar8*>(kButtonText), static_cast<int>(sizeof kButtonText - 1));
    XFlush(d_);
  }

  // True when the event closes the dialog.
  bool handle(XEvent& event) {
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) paint();
        return false;
      case MapNotify:
        // Without a window manager nobody else gives it the keyboard.
        XSetInputFocus(d_, window_, RevertToPointerRoot, CurrentTime);
        return false;
      case MotionNotify:
        if (on_button(event.xmotion.x, event.xmotion.y) != hover_) {
          hover_ = !hover_;
          paint();
        }
        return false;
      case ButtonPress:
        pressed_ = event.xbutton.button == Button1 && on_button(event.xbutton.x, event.xbutton.y);
        return false;
      case ButtonRelease:
        return std::exchange(pressed_, false) && on_button(event.xbutton.x, event.xbutton.y);
      case KeyPress: {
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        return key == XK_Return || key == XK_KP_Enter || key == XK_Escape || key == XK_space;
      }
      case ClientMessage:
        return static_cast<Atom>(event.xclient.data.l[0]) == delete_window_;
      default:
        return false;
    }
  }

  Display* d_;
  XftFont* font_;
  std::vector<std::string> lines_;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  Window window_ = 0;
  Atom delete_window_ = 0;
  XftDrawPtr draw_;
  XftColor text_colour_{}, button_colour_{}, hover_colour_{}, border_colour_{};
  int line_height_ = 0, width_ = 0, height_ = 0, button_x_ = 0, button_y_ = 0;
  bool hover_ = false, pressed_ = false;
};

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, int width,
                                   const std::function<int(std::string_view)>& measure) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    wrap_paragraph(text.substr(0, end), width, measure, lines);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool show_message_dialog(const std::string& display, std::string_view caption, std::string_view text) {
  auto opened = open_display(display);
  if (!opened) return false;
  Display* d = opened->get();
  XftFontPtr font(XftFontOpenName(d, DefaultScreen(d), kTextFont), XftFontCloser{d});
  if (!font) return false;
  const int screen_width = DisplayWidth(d, DefaultScreen(d));
  const int width = std::clamp(screen_width - 4 * kMargin, 1, kMaxTextWidth);
  auto measure = [&](std::string_view line) { return width_of(d, font.get(), line); };
  Dialog dialog(d, font.get(), caption, wrap_text(text, width, measure));
  dialog.run();
  return true;
}

}  // namespace platform::x11
