// The tray shell on X11: a small window docked into the freedesktop system tray (the XEmbed
// protocol's "_NET_SYSTEM_TRAY_S<screen>" selection), a popup menu drawn with Xft, and an event
// loop that polls the display connection and a wake-up pipe.
#include "platform/tray_shell.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "platform/linux/x11_xft.h"  // first: see there
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

using x11::DisplayPtr;
using x11::pack_pixel;
using x11::XftDrawPtr;
using x11::XftFontCloser;
using x11::XftFontPtr;

constexpr long kDockRequest = 0;     // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXembedMapped = 1;    // XEMBED_MAPPED flag of _XEMBED_INFO
constexpr int kDefaultIconSize = 22;
// X11 has no desktop-wide double-click time; 500 ms is the usual toolkit default.
constexpr std::chrono::milliseconds kDoubleClickTime{500};
constexpr char kQuitCommand = 'q';
constexpr char kDeleteCommand = 'd';

class X11TrayShell : public TrayShell {
 public:
  X11TrayShell(DisplayPtr display, core::UniqueFd wake_read, core::UniqueFd wake_write)
      : display_(std::move(display)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {
    Display* d = display_.get();
    screen_ = DefaultScreen(d);
    root_ = RootWindow(d, screen_);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_);
    tray_selection_ = XInternAtom(d, selection.c_str(), False);
    tray_opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    manager_ = XInternAtom(d, "MANAGER", False);
    xembed_info_ = XInternAtom(d, "_XEMBED_INFO", False);
    net_wm_name_ = XInternAtom(d, "_NET_WM_NAME", False);
    utf8_string_ = XInternAtom(d, "UTF8_STRING", False);
    // A new tray manager announces itself with a MANAGER message to the root window.
    XSelectInput(d, root_, StructureNotifyMask);
  }

  ~X11TrayShell() override { destroy_icon_window(); }

  core::Status add_icon(const TrayPicture& picture, std::string_view tooltip) override {
    Display* d = display_.get();
    picture_ = picture;
    tooltip_ = std::string(tooltip);
    Window tray = XGetSelectionOwner(d, tray_selection_);
    if (tray == 0) return core::not_found("알림 영역(시스템 트레이)이 없어 아이콘을 넣지 못했습니다");
    destroy_icon_window();
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = ParentRelative;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    icon_window_ = XCreateWindow(d, root_, 0, 0, kDefaultIconSize, kDefaultIconSize, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    icon_width_ = icon_height_ = kDefaultIconSize;
    long info[2] = {0, kXembedMapped};
    XChangeProperty(d, icon_window_, xembed_info_, xembed_info_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);
    // Tray hosts that show a name for their icons read the window's name.
    XChangeProperty(d, icon_window_, net_wm_name_, utf8_string_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tooltip_.data()), static_cast<int>(tooltip_.size()));
    XClassHint class_hint{const_cast<char*>("quillmere"), const_cast<char*>("Quillmere")};
    XSetClassHint(d, icon_window_, &class_hint);

    tray_window_ = tray;
    XSelectInput(d, tray_window_, StructureNotifyMask);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = tray_window_;
    message.xclient.message_type = tray_opcode_;
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = kDockRequest;
    message.xclient.data.l[2] = static_cast<long>(icon_window_);
    XSendEvent(d, tray_window_, False, NoEventMask, &message);
    XSync(d, False);
    shown_ = true;
    return {};
  }

  void delete_icon() override { post(kDeleteCommand); }

  bool icon_shown() override { return shown_; }

  std::optional<IconRect> icon_rect() override {
    if (!shown_ || icon_window_ == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_.get(), icon_window_, root_, 0, 0, &x, &y, &child)) return std::nullopt;
    return IconRect{x, y, x + icon_width_, y + icon_height_};
  }

  ScreenPoint cursor_position() override {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_.get(), root_, &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  core::Result<std::uint32_t> track_menu(const std::vector<TrayMenuItem>& items, ScreenPoint at) override;

  std::chrono::milliseconds double_click_time() override { return kDoubleClickTime; }

  void run(const std::function<void(TrayEvent)>& handler, std::chrono::milliseconds period) override {
    Display* d = display_.get();
    auto next_tick = std::chrono::steady_clock::now() + period;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle_event(event, handler);
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        handler(TrayEvent::Timer);
        next_tick = now + period;
        continue;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count();
      if (::poll(fds, 2, static_cast<int>(wait) + 1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        char commands[16];
        ssize_t n = ::read(wake_read_.get(), commands, sizeof commands);
        for (ssize_t i = 0; i < n; ++i) {
          if (commands[i] == kDeleteCommand) destroy_icon_window();
          if (commands[i] == kQuitCommand) return;
        }
      }
    }
  }

  void quit() override { post(kQuitCommand); }

 private:
  void post(char command) { [[maybe_unused]] auto n = ::write(wake_write_.get(), &command, 1); }

  void destroy_icon_window() {
    if (icon_window_ != 0) {
      XDestroyWindow(display_.get(), icon_window_);
      XFlush(display_.get());
    }
    icon_window_ = 0;
    shown_ = false;
  }

  void handle_event(const XEvent& event, const std::function<void(TrayEvent)>& handler) {
    switch (event.type) {
      case ButtonRelease:
        if (event.xbutton.window != icon_window_) break;
        if (event.xbutton.button == Button1) handler(TrayEvent::LeftButtonUp);
        if (event.xbutton.button == Button3) handler(TrayEvent::RightButtonUp);
        break;
      case Expose:
        if (event.xexpose.window == icon_window_ && event.xexpose.count == 0) draw_icon();
        break;
      case ConfigureNotify:
        if (event.xconfigure.window == icon_window_) {
          icon_width_ = event.xconfigure.width;
          icon_height_ = event.xconfigure.height;
        }
        break;
      case ReparentNotify:
        // Back on the root window: the tray manager went away and the icon is no longer shown.
        if (event.xreparent.window == icon_window_ && event.xreparent.parent == root_) {
          XUnmapWindow(display_.get(), icon_window_);
          shown_ = false;
        }
        break;
      case DestroyNotify:
        if (event.xdestroywindow.window == tray_window_ && tray_window_ != 0) {
          tray_window_ = 0;
          shown_ = false;
        }
        break;
      case ClientMessage:
        if (event.xclient.window == root_ && static_cast<Atom>(event.xclient.message_type) == manager_ &&
            static_cast<Atom>(event.xclient.data.l[1]) == tray_selection_) {
          handler(TrayEvent::ShellRestarted);
        }
        break;
      default:
        break;
    }
  }

  // Scales the picture to the slot the tray gave the icon; pixels less than half opaque are left
  // out so the tray's own background shows through.
  void draw_icon() {
    Display* d = display_.get();
    XClearWindow(d, icon_window_);
    if (picture_.width <= 0 || picture_.height <= 0 || icon_width_ <= 0 || icon_height_ <= 0) return;
    Visual* visual = DefaultVisual(d, screen_);
    int depth = DefaultDepth(d, screen_);
    x11::ImagePtr image(
        XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(icon_width_),
                     static_cast<unsigned>(icon_height_), 32, 0));
    if (!image) return;
    image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * icon_height_, 1));
    if (image->data == nullptr) return;
    Pixmap mask = XCreatePixmap(d, icon_window_, static_cast<unsigned>(icon_width_),
                                static_cast<unsigned>(icon_height_), 1);
    GC mask_gc = XCreateGC(d, mask, 0, nullptr);
    XSetForeground(d, mask_gc, 0);
    XFillRectangle(d, mask, mask_gc, 0, 0, static_cast<unsigned>(icon_width_), static_cast<unsigned>(icon_height_));
    XSetForeground(d, mask_gc, 1);
    for (int y = 0; y < icon_height_; ++y) {
      for (int x = 0; x < icon_width_; ++x) {
        int sx = x * picture_.width / icon_width_;
        int sy = y * picture_.height / icon_height_;
        const std::uint8_t* p = &picture_.rgba[(static_cast<std::size_t>(sy) * picture_.width + sx) * 4];
        XPutPixel(image.get(), x, y, pack_pixel(visual, p[0], p[1], p[2]));
        if (p[3] >= 128) XDrawPoint(d, mask, mask_gc, x, y);
      }
    }
    GC gc = XCreateGC(d, icon_window_, 0, nullptr);
    XSetClipMask(d, gc, mask);
    XPutImage(d, icon_window_, gc, image.get(), 0, 0, 0, 0, static_cast<unsigned>(icon_width_),
              static_cast<unsigned>(icon_height_));
    XFreeGC(d, gc);
    XFreeGC(d, mask_gc);
    XFreePixmap(d, mask);
    XFlush(d);
  }

  DisplayPtr display_;
  core::UniqueFd wake_read_;
  core::UniqueFd wake_write_;
  int screen_ = 0;
  Window root_ = 0;
  Atom tray_selection_ = 0, tray_opcode_ = 0, manager_ = 0, xembed_info_ = 0, net_wm_name_ = 0, utf8_string_ = 0;
  Window icon_window_ = 0;
  Window tray_window_ = 0;
  int icon_width_ = 0, icon_height_ = 0;
  bool shown_ = false;
  TrayPicture picture_;
  std::string tooltip_;
};

// The popup menu: an override-redirect window with one row per item, tracked with the pointer and
// keyboard grabbed until a row is clicked, the pointer is clicked outside or Escape is pressed.
core::Result<std::uint32_t> X11TrayShell::track_menu(const std::vector<TrayMenuItem>& items, ScreenPoint at) {
  Display* d = display_.get();
  XftFontPtr font(XftFontOpenName(d, screen_, x11::kTextFont), XftFontCloser{d});
  if (!font) return core::not_found("no font for the menu");
  const int row_height = font->ascent + font->descent + 10;
  const int check_width = row_height;
  int text_width = 0;
  for (const auto& item : items) {
    XGlyphInfo extents;
    XftTextExtentsUtf8(d, font.get(), reinterpret_cast<const FcChar8*>(item.text.data()),
                       static_cast<int>(item.text.size()), &extents);
    text_width = std::max(text_width, static_cast<int>(extents.xOff));
  }
  const int width = check_width + text_width + 24;
  const int height = row_height * static_cast<int>(items.size()) + 4;
  const int screen_w = DisplayWidth(d, screen_), screen_h = DisplayHeight(d, screen_);
  int x = at.x + width > screen_w ? at.x - width : at.x;
  int y = at.y + height > screen_h ? at.y - height : at.y;
  x = std::clamp(x, 0, std::max(0, screen_w - width));
  y = std::clamp(y, 0, std::max(0, screen_h - height));

  Visual* visual = DefaultVisual(d, screen_);
  Colormap colormap = DefaultColormap(d, screen_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = pack_pixel(visual, 248, 248, 248);
  attributes.border_pixel = pack_pixel(visual, 160, 160, 160);
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  Window menu = XCreateWindow(d, root_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 1,
                              CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  XMapRaised(d, menu);
  XSync(d, False);

  // The tray host may still hold the pointer for a moment after the click that opened the menu.
  bool grabbed = false;
  for (int attempt = 0; attempt < 20 && !grabbed; ++attempt) {
    grabbed = XGrabPointer(d, menu, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                           GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
    if (!grabbed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!grabbed) {
    XDestroyWindow(d, menu);
    XFlush(d);
    return core::io_error("the pointer cannot be grabbed for the menu");
  }
  XGrabKeyboard(d, menu, False, GrabModeAsync, GrabModeAsync, CurrentTime);

  XftDrawPtr draw(XftDrawCreate(d, menu, visual, colormap));
  XftColor text_color, highlight;
  XRenderColor black{0x1000, 0x1000, 0x1000, 0xffff};
  XRenderColor blue{0xcc00, 0xe000, 0xff00, 0xffff};
  XftColorAllocValue(d, visual, colormap, &black, &text_color);
  XftColorAllocValue(d, visual, colormap, &blue, &highlight);
  GC gc = XCreateGC(d, menu, 0, nullptr);
  XSetForeground(d, gc, pack_pixel(visual, 16, 16, 16));
  XSetLineAttributes(d, gc, 2, LineSolid, CapRound, JoinRound);

  int hover = -1;
  auto row_at = [&](int px, int py) {
    if (px < 0 || px >= width || py < 2 || py >= height - 2) return -1;
    return (py - 2) / row_height;
  };
  auto paint = [&] {
    XClearWindow(d, menu);
    for (std::size_t i = 0; i < items.size(); ++i) {
      int top = 2 + static_cast<int>(i) * row_height;
      if (static_cast<int>(i) == hover) XftDrawRect(draw.get(), &highlight, 0, top, width, row_height);
      if (items[i].checked) {
        XPoint tick[3] = {{static_cast<short>(check_width / 4), static_cast<short>(top + row_height / 2)},
                          {static_cast<short>(check_width * 4 / 9), static_cast<short>(top + row_height * 3 / 4)},
                          {static_cast<short>(check_width * 3 / 4), static_cast<short>(top + row_height / 4)}};
        XDrawLines(d, menu, gc, tick, 3, CoordModeOrigin);
      }
      XftDrawStringUtf8(draw.get(), &text_color, font.get(), check_width, top + 5 + font->ascent,
                        reinterpret_cast<const FcChar8*>(items[i].text.data()), static_cast<int>(items[i].text.size()));
    }
    XFlush(d);
  };

  std::uint32_t chosen = 0;
  bool done = false;
  while (!done) {
    XEvent event;
    XNextEvent(d, &event);
    switch (event.type) {
      case Expose:
        if (event.xexpose.window == menu && event.xexpose.count == 0) paint();
        else if (event.xexpose.window == icon_window_) draw_icon();
        break;
      case MotionNotify: {
        int row = row_at(event.xmotion.x, event.xmotion.y);
        if (row != hover) {
          hover = row;
          paint();
        }
        break;
      }
      case ButtonPress:
        if (row_at(event.xbutton.x, event.xbutton.y) < 0) done = true;
        break;
      case ButtonRelease: {
        int row = row_at(event.xbutton.x, event.xbutton.y);
        if (row >= 0 && row < static_cast<int>(items.size())) {
          chosen = items[static_cast<std::size_t>(row)].id;
          done = true;
        }
        break;
      }
      case KeyPress:
        if (XLookupKeysym(&event.xkey, 0) == XK_Escape) done = true;
        break;
      default:
        break;
    }
  }
  XUngrabKeyboard(d, CurrentTime);
  XUngrabPointer(d, CurrentTime);
  XFreeGC(d, gc);
  XftColorFree(d, visual, colormap, &text_color);
  XftColorFree(d, visual, colormap, &highlight);
  draw.reset();
  XDestroyWindow(d, menu);
  XFlush(d);
  return chosen;
}

}  // namespace

core::Result<std::unique_ptr<TrayShell>> create_tray_shell() {
  auto opened = x11::open_display();
  if (!opened) return opened.error();
  DisplayPtr display = std::move(*opened);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return core::errno_error(errno, "tray wake-up pipe");
  return std::unique_ptr<TrayShell>(
      std::make_unique<X11TrayShell>(std::move(display), core::UniqueFd(fds[0]), core::UniqueFd(fds[1])));
}

}  // namespace platform
