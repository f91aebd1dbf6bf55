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

#include <cstdint>

namespace ui {

#ifdef _WIN32
std::uint64_t native_window_id(GLFWwindow* window) {
  return reinterpret_cast<std::uintptr_t>(glfwGetWin32Window(window));
}

SubBufferCopy sub_buffer_copy(GLFWwindow*) { return nullptr; }

core::Result<std::unique_ptr<platform::WindowPicture>> window_picture(GLFWwindow* window) {
  return platform::open_window_picture(nullptr, native_window_id(window));
}
#else
std::uint64_t native_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }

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
