#include "platform/desktop_windows.h"

#include "platform/win/win_util.h"

#include <cstring>

#include "core/unicode.h"

namespace platform {
namespace {

// The property that carries the node a viewer window shows: an atom of the node id's text.
constexpr wchar_t kNodeProperty[] = L"QuillmereNodeId";

template <typename Visit>
void each_top_window(Visit visit) {
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        (*reinterpret_cast<Visit*>(data))(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&visit));
}

HWND window_of(std::uint64_t id) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id)); }
std::uint64_t id_of(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

class WinDesktopWindows : public DesktopWindows {
 public:
  std::optional<ProcessWindow> largest_window_of_process(pid_t pid) override {
    std::optional<ProcessWindow> best;
    each_top_window([&](HWND window) {
      DWORD owner_pid = 0;
      ::GetWindowThreadProcessId(window, &owner_pid);
      if (owner_pid != static_cast<DWORD>(pid) || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER))
        return;
      RECT r{};
      if (!::GetWindowRect(window, &r)) return;
      const std::int64_t area = std::int64_t{r.right - r.left} * (r.bottom - r.top);
      // The top of the stacking order comes first: a later one must be larger to win.
      if (area > 0 && (!best || area > best->area)) best = ProcessWindow{id_of(window), area};
    });
    return best;
  }

  core::Result<RgbaPicture> capture(const ProcessWindow& window) override {
    HWND w = window_of(window.id);
    RECT r{};
    if (!::IsWindow(w) || !::GetWindowRect(w, &r)) return core::not_found("the window is gone");
    const int width = r.right - r.left, height = r.bottom - r.top;
    if (width <= 0 || height <= 0) return core::not_found("the window is empty");
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = bitmap ? ::SelectObject(memory, bitmap) : nullptr;
    constexpr UINT kRenderFullContent = 2;  // PW_RENDERFULLCONTENT: windows drawn by the GPU too
    const bool drawn = bitmap && (::PrintWindow(w, memory, kRenderFullContent) || ::PrintWindow(w, memory, 0));
    ::GdiFlush();
    RgbaPicture picture;
    if (drawn) {
      picture.width = width;
      picture.height = height;
      picture.rgba.resize(std::size_t(width) * height * 4);
      const auto* from = static_cast<const std::uint8_t*>(bits);
      for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        picture.rgba[i] = from[i + 2];
        picture.rgba[i + 1] = from[i + 1];
        picture.rgba[i + 2] = from[i];
        picture.rgba[i + 3] = 255;
      }
    }
    if (old) ::SelectObject(memory, old);
    if (bitmap) ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    if (!drawn) return core::io_error("the window's picture cannot be read");
    return picture;
  }

  std::vector<TitledWindow> titled_windows() override {
    std::vector<TitledWindow> out;
    each_top_window([&](HWND window) {
      if (!::IsWindowVisible(window)) return;
      wchar_t title[512] = {};
      const int n = ::GetWindowTextW(window, title, 512);
      TitledWindow t{id_of(window), core::cut_utf16_units(win::narrow(std::wstring_view(title, n > 0 ? n : 0)), 511), {}};
      if (const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(::GetPropW(window, kNodeProperty)))) {
        wchar_t node[256] = {};
        if (const UINT len = ::GlobalGetAtomNameW(atom, node, 256)) t.node_id = win::narrow(std::wstring_view(node, len));
      }
      out.push_back(std::move(t));
    });
    return out;
  }

  core::Status bring_to_front(std::uint64_t id) override {
    HWND w = window_of(id);
    if (!::IsWindow(w)) return core::not_found("the window is gone");
    if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
    ::BringWindowToTop(w);
    if (!::SetForegroundWindow(w)) return core::io_error("the window could not be brought to the front");
    return {};
  }

  core::Status set_node_id(std::uint64_t id, std::string_view node_id) override {
    HWND w = window_of(id);
    const ATOM atom = ::GlobalAddAtomW(win::wide(node_id).c_str());
    if (!atom) return win::last_error("GlobalAddAtom");
    if (!::SetPropW(w, kNodeProperty, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(atom))))
      return win::last_error("SetProp");
    return {};
  }
};

}  // namespace

core::Result<std::unique_ptr<DesktopWindows>> open_desktop_windows() {
  return std::unique_ptr<DesktopWindows>(std::make_unique<WinDesktopWindows>());
}

void allow_foreground_switch() { (void)::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace platform
