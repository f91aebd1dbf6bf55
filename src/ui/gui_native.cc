// The native window behind a GLFW window. Apart from the rest because GLFW's native header brings
// the system's window headers (and Xlib's macros) along.
// First: Xlib's macros (Status, Bool) would clash with names in it.
#include "ui/gui_window.h"

#ifdef _WIN32
#define GLFW_EXPOSE_NATIVE_WIN32
#else
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#endif
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#ifndef _WIN32
#include <X11/Xlibint.h>  // XESetWireToEvent
#endif

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <utility>

namespace ui {

#ifdef _WIN32
std::uint64_t native_window_id(GLFWwindow* window) {
  return reinterpret_cast<std::uintptr_t>(glfwGetWin32Window(window));
}

void watch_window_end(GLFWwindow*) {}

bool window_ended(GLFWwindow* window) { return !IsWindow(glfwGetWin32Window(window)); }

namespace {

// GLFW's own procedures of its helper window and of the window, the window the helper's close
// closes, and what the session's end runs. GUI thread only.
WNDPROC g_helper_procedure = nullptr;
WNDPROC g_window_procedure = nullptr;
HWND g_close_target = nullptr;
std::function<void()> g_session_end;

// The session ends: the program's end runs before the answer (wparam is false when the end was
// called off).
void session_ending(UINT message, WPARAM wparam) {
  if (message == WM_ENDSESSION && wparam && g_session_end) std::exchange(g_session_end, nullptr)();
}

LRESULT CALLBACK helper_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    // The default handling would destroy the helper, and with it the empty events that wake the
    // frame loop; the request is the program's.
    if (g_close_target) PostMessageW(g_close_target, WM_CLOSE, 0, 0);
    return 0;
  }
  session_ending(message, wparam);
  return CallWindowProcW(g_helper_procedure, window, message, wparam, lparam);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  session_ending(message, wparam);
  return CallWindowProcW(g_window_procedure, window, message, wparam, lparam);
}

}  // namespace

void close_with_helper(GLFWwindow* glfw_window) {
  const HWND window = glfwGetWin32Window(glfw_window);
  g_close_target = window;
  // The helper: GLFW's other window on this thread, of the same class and never shown.
  struct Search {
    HWND window;
    wchar_t window_class[64];
    HWND helper;
  } search{window, {}, nullptr};
  GetClassNameW(window, search.window_class, 64);
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND candidate, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64] = {};
        GetClassNameW(candidate, name, 64);
        if (candidate == s->window || IsWindowVisible(candidate) || wcscmp(name, s->window_class) != 0) return TRUE;
        s->helper = candidate;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  const auto routed = reinterpret_cast<LONG_PTR>(&helper_procedure);
  if (!search.helper || GetWindowLongPtrW(search.helper, GWLP_WNDPROC) == routed) return;
  g_helper_procedure = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(search.helper, GWLP_WNDPROC, routed));
}

void on_session_end(GLFWwindow* glfw_window, std::function<void()> ending) {
  g_session_end = std::move(ending);
  const HWND window = glfwGetWin32Window(glfw_window);
  const auto routed = reinterpret_cast<LONG_PTR>(&window_procedure);
  if (!g_session_end || GetWindowLongPtrW(window, GWLP_WNDPROC) == routed) return;
  g_window_procedure = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, routed));
}

std::optional<std::pair<int, int>> asked_window_size(GLFWwindow* window) {
  RECT area;
  if (!GetClientRect(glfwGetWin32Window(window), &area)) return std::nullopt;
  return std::pair{static_cast<int>(area.right), static_cast<int>(area.bottom)};
}

SubBufferCopy sub_buffer_copy(GLFWwindow*) { return nullptr; }

core::Result<std::unique_ptr<platform::WindowPicture>> window_picture(GLFWwindow* window) {
  return platform::open_window_picture(nullptr, native_window_id(window));
}
#else
std::uint64_t native_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }

void close_with_helper(GLFWwindow*) {}

void on_session_end(GLFWwindow*, std::function<void()>) {}

namespace {

// The window whose end is watched, and whether it came. Xlib converts events on whichever thread
// reads the connection (a thread that posts GLFW an empty event may read while it writes).
std::atomic<Window> g_watched{0};
std::atomic<bool> g_ended{false};
Bool (*g_convert_destroy)(Display*, XEvent*, xEvent*) = nullptr;  // Xlib's own

// Xlib's conversion of a DestroyNotify event, noting the watched window's.
Bool convert_destroy(Display* display, XEvent* event, xEvent* wire) {
  const Bool kept = g_convert_destroy(display, event, wire);
  if (event->type == DestroyNotify && event->xdestroywindow.window == g_watched.load()) g_ended = true;
  return kept;
}

}  // namespace

void watch_window_end(GLFWwindow* window) {
  g_watched = glfwGetX11Window(window);
  g_ended = false;
  // GLFW reads the window's DestroyNotify and drops it; Xlib's conversion of it is the one place
  // that sees every such event, whoever reads it. (After glfwTerminate a new connection may have
  // the old one's address: the conversion installed in the old one is not taken for Xlib's.)
  const auto previous = XESetWireToEvent(glfwGetX11Display(), DestroyNotify, convert_destroy);
  if (previous != convert_destroy) g_convert_destroy = previous;
}

bool window_ended(GLFWwindow*) { return g_ended; }

std::optional<std::pair<int, int>> asked_window_size(GLFWwindow* window) {
  // GLFW's own question (glfwGetWindowSize) ignores a failure and reports what it never read.
  XWindowAttributes a;
  if (!XGetWindowAttributes(glfwGetX11Display(), glfwGetX11Window(window), &a)) return std::nullopt;
  return std::pair{a.width, a.height};
}

SubBufferCopy sub_buffer_copy(GLFWwindow* window) {
  if (!glfwExtensionSupported("GLX_MESA_copy_sub_buffer")) return nullptr;
  using Copy = void (*)(Display*, GLXDrawable, int, int, int, int);
  const auto copy = reinterpret_cast<Copy>(glfwGetProcAddress("glXCopySubBufferMESA"));
  if (copy == nullptr) return nullptr;
  Display* display = glfwGetX11Display();
  const GLXWindow drawable = glfwGetGLXWindow(window);
  if (display == nullptr || drawable == 0) return nullptr;
  return [copy, display, drawable](int x, int y, int width, int height) { copy(display, drawable, x, y, width, height); };
}

core::Result<std::unique_ptr<platform::WindowPicture>> window_picture(GLFWwindow* window) {
  return platform::open_window_picture(glfwGetX11Display(), glfwGetX11Window(window));
}
#endif

}  // namespace ui
