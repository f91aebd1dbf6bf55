#include "platform/tray_shell.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>

#include <algorithm>
#include <atomic>

namespace platform {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kDeleteMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kTimerId = 1;
constexpr wchar_t kClassName[] = L"QuillmereTrayWindow";

// An icon of the picture (RGBA, top-down), or none for an empty picture.
HICON make_icon(const TrayPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = picture.width;
  header.bV5Height = -picture.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    out[i] = picture.rgba[i + 2];
    out[i + 1] = picture.rgba[i + 1];
    out[i + 2] = picture.rgba[i];
    out[i + 3] = picture.rgba[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(picture.width, picture.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

class WinTrayShell : public TrayShell {
 public:
  static core::Result<std::unique_ptr<TrayShell>> create() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &WinTrayShell::window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    ::RegisterClassW(&wc);  // already there on a second shell: the class stays
    auto shell = std::unique_ptr<WinTrayShell>(new WinTrayShell);
    // A hidden top-level window, not a message-only one: only top-level windows hear that the
    // notification area was made again ("TaskbarCreated" is broadcast).
    shell->window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"Quillmere", WS_POPUP, 0, 0, 0, 0, nullptr,
                                       nullptr, wc.hInstance, shell.get());
    if (!shell->window_) return win::last_error("tray window");
    shell->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    return std::unique_ptr<TrayShell>(std::move(shell));
  }

  ~WinTrayShell() override {
    remove_icon();
    if (window_) ::DestroyWindow(window_);
    if (icon_) ::DestroyIcon(icon_);
  }

  core::Status add_icon(const TrayPicture& picture, std::string_view tooltip) override {
    if (icon_) ::DestroyIcon(icon_);
    icon_ = make_icon(picture);
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    const std::wstring tip = win::wide(tooltip).substr(0, 127);
    tip.copy(data.szTip, tip.size());
    ::Shell_NotifyIconW(NIM_DELETE, &data);  // a shell that restarted may still list it
    if (!::Shell_NotifyIconW(NIM_ADD, &data)) return core::io_error("'Shell_NotifyIcon' failed");
    shown_ = true;
    return {};
  }

  void delete_icon() override { ::PostMessageW(window_, kDeleteMessage, 0, 0); }

  bool icon_shown() override { return shown_; }

  std::optional<IconRect> icon_rect() override {
    NOTIFYICONIDENTIFIER id{};
    id.cbSize = sizeof id;
    id.hWnd = window_;
    id.uID = kIconId;
    RECT r{};
    if (!shown_ || FAILED(::Shell_NotifyIconGetRect(&id, &r))) return std::nullopt;
    return IconRect{r.left, r.top, r.right, r.bottom};
  }

  ScreenPoint cursor_position() override {
    POINT p{};
    ::GetCursorPos(&p);
    return ScreenPoint{p.x, p.y};
  }

  core::Result<std::uint32_t> track_menu(const std::vector<TrayMenuItem>& items, ScreenPoint at) override {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return win::last_error("popup menu");
    for (const auto& item : items)
      ::AppendMenuW(menu, MF_STRING | (item.checked ? MF_CHECKED : 0), item.id, win::wide(item.text).c_str());
    // The window must be in front for the menu to close when the user clicks elsewhere.
    ::SetForegroundWindow(window_);
    const BOOL chosen = ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_,
                                           nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    return static_cast<std::uint32_t>(chosen);
  }

  std::chrono::milliseconds double_click_time() override {
    return std::chrono::milliseconds(::GetDoubleClickTime());
  }

  void run(const std::function<void(TrayEvent)>& handler, std::chrono::milliseconds period) override {
    handler_ = &handler;
    ::SetTimer(window_, kTimerId, static_cast<UINT>(std::max<long long>(period.count(), 1)), nullptr);
    // The end is an event of its own, not a message: a message to the window is lost once the
    // window is gone (a WM_CLOSE that reached the default handling destroys it), and then nothing
    // would ever wake the loop.
    MSG msg{};
    for (bool ended = false; !ended;) {
      const HANDLE end = quit_event_.get();
      const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &end, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      ended = woke != WAIT_OBJECT_0 + 1;  // the end, or a wait that failed
      while (!ended && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
        ended = ::WaitForSingleObject(end, 0) == WAIT_OBJECT_0;
      }
      ended = ended || msg.message == WM_QUIT;
    }
    ::KillTimer(window_, kTimerId);
    handler_ = nullptr;
    // What was queued before the end (the icon's removal) is still done; no event is delivered.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      if (msg.message != WM_QUIT) ::DispatchMessageW(&msg);
  }

  void quit() override {
    ::SetEvent(quit_event_.get());
    // An open menu runs a loop of its own until it is dismissed: this dismisses it.
    ::PostMessageW(window_, WM_CANCELMODE, 0, 0);
  }

 private:
  WinTrayShell() = default;

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  void remove_icon() {
    if (!shown_) return;
    NOTIFYICONDATAW data = icon_data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    shown_ = false;
  }

  void deliver(TrayEvent event) {
    if (handler_) (*handler_)(event);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTrayShell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == self->taskbar_created_ && message != 0) {
      self->shown_ = false;
      self->deliver(TrayEvent::ShellRestarted);
      return 0;
    }
    switch (message) {
      case kIconMessage:
        if (LOWORD(lparam) == WM_LBUTTONUP) self->deliver(TrayEvent::LeftButtonUp);
        if (LOWORD(lparam) == WM_RBUTTONUP) self->deliver(TrayEvent::RightButtonUp);
        return 0;
      case WM_TIMER:
        if (wparam == kTimerId) self->deliver(TrayEvent::Timer);
        return 0;
      case WM_CLOSE:
        // The window stays (the default handling would destroy it and, with it, the icon's owner):
        // the request goes to the program.
        self->deliver(TrayEvent::CloseAsked);
        return 0;
      case kDeleteMessage:
        self->remove_icon();
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::atomic<bool> shown_{false};
  win::Handle quit_event_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set once, by quit()
  const std::function<void(TrayEvent)>* handler_ = nullptr;
};

}  // namespace

core::Result<std::unique_ptr<TrayShell>> create_tray_shell() { return WinTrayShell::create(); }

}  // namespace platform
