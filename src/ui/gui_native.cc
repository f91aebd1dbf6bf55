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
#include <optional>
#include <utility>

namespace ui {

#ifdef _WIN32
std::uint64_t native_window_id(GLFWwindow* window) {
  return reinterpret_cast<std::uintptr_t>(glfwGetWin32Window(window));
}

void watch_window_end(GLFWwindow*) {}

bool window_ended(GLFWwindow* window) { return !IsWindow(glfwGetWin32Window(window)); }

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
