// The native window behind a GLFW window. Apart from the rest because GLFW's native header brings
// Xlib's macros along.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

#include <cstdint>

namespace ui {

std::uint64_t native_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }

}  // namespace ui
