// A stand-in for the development UI program in preview mode: opens one window per "WxH" argument,
// each filled with its own colour (the first red, the second green, the third blue), and runs
// until it is ended. Other arguments ("--preview", "--tab x") are ignored.
#include <GLFW/glfw3.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // Created hidden and shown together, so a search never sees only some of them.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  std::vector<GLFWwindow*> windows;
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "%dx%d", &w, &h) != 2) continue;
    GLFWwindow* window = glfwCreateWindow(w, h, "preview", nullptr, nullptr);
    if (window == nullptr) return 1;
    windows.push_back(window);
  }
  for (GLFWwindow* window : windows) glfwShowWindow(window);
  const float colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (;;) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      glfwMakeContextCurrent(windows[i]);
      const float* c = colours[i % 3];
      glClearColor(c[0], c[1], c[2], 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glfwSwapBuffers(windows[i]);
    }
    glfwWaitEventsTimeout(0.2);
  }
}
