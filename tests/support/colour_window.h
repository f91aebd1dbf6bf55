// Test helper for the Windows build: a window of one colour on the desktop, for the capture tests.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace test_support {

// A top-level window of this process, always on top, that paints itself in one colour (its class's
// background); `paint` draws it now.
class ColourWindow {
 public:
  ColourWindow(int x, int y, int w, int h, COLORREF colour, const wchar_t* title) {
    brush_ = ::CreateSolidBrush(colour);
    name_ = L"QmTestColour" + std::to_wstring(colour);
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.lpszClassName = name_.c_str();
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST, name_.c_str(), title, WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
                                nullptr, wc.hInstance, nullptr);
    paint();
  }
  ~ColourWindow() {
    ::DestroyWindow(window_);
    ::UnregisterClassW(name_.c_str(), ::GetModuleHandleW(nullptr));  // the class holds the brush
    ::DeleteObject(brush_);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;
  void paint() {
    ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    ::GdiFlush();
  }
  HWND get() const { return window_; }

 private:
  std::wstring name_;
  HWND window_ = nullptr;
  HBRUSH brush_ = nullptr;
};

}  // namespace test_support
#endif
