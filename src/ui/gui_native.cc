// The native window behind a GLFW window. Apart from the rest because GLFW's native header brings
// the system's window headers (and Xlib's macros) along.
#ifdef _WIN32
#define GLFW_EXPOSE_NATIVE_WIN32
#else
#define GLFW_EXPOSE_NATIVE_X11
#endif
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <cstdint>

namespace ui {

#ifdef _WIN32
std::uint64_t native_window_id(GLFWwindow* window) {
  return reinterpret_cast<std::uintptr_t>(glfwGetWin32Window(window));
}
#else
std::uint64_t native_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }
#endif

}  // namespace ui
