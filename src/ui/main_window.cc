#include "ui/main_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "api/api_worker.h"
#include "app/links.h"
#include "app/tray.h"
#include "platform/file_util.h"
#include "platform/picture_file.h"
#include "settings/log.h"
#include "ui/gui_window.h"
#include "update/crash_guard.h"
#include "update/main_window_cell.h"

namespace ui {
namespace {

// The window as other threads see it: queries read atomics that the window callbacks keep
// current; commands are queued for the GUI thread, which is woken to carry them out.
class GlfwMainWindow final : public update::MainWindowHandle {
 public:
  enum class Command { Show, Hide, Close };

  void show() override { post(Command::Show); }
  void hide() override { post(Command::Hide); }
  void close() override { post(Command::Close); }
  bool is_visible() const override { return visible_; }
  bool is_minimised() const override { return minimised_; }
  bool is_foreground() const override { return focused_; }

  // GUI thread: binds the window and its state callbacks.
  void attach(GLFWwindow* window) {
    window_ = window;
    visible_ = glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
    glfwSetWindowUserPointer(window, this);
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
      static_cast<GlfwMainWindow*>(glfwGetWindowUserPointer(w))->minimised_ = iconified != 0;
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
      static_cast<GlfwMainWindow*>(glfwGetWindowUserPointer(w))->focused_ = focused != 0;
    });
  }
  // GUI thread: carries out queued commands.
  void run_commands() {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mu_);
      commands.swap(queue_);
    }
    if (window_ == nullptr) return;
    for (Command c : commands) {
      switch (c) {
        case Command::Show:
          glfwShowWindow(window_);
          glfwRestoreWindow(window_);
          glfwFocusWindow(window_);
          visible_ = true;
          minimised_ = false;
          break;
        case Command::Hide:
          glfwHideWindow(window_);
          visible_ = false;
          break;
        case Command::Close: glfwSetWindowShouldClose(window_, GLFW_TRUE); break;
      }
    }
  }
  // GUI thread: the window is about to be destroyed; later commands do nothing.
  void detach() {
    std::lock_guard lock(mu_);
    window_ = nullptr;
    closed_ = true;
  }

 private:
  void post(Command c) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(c);
    glfwPostEmptyEvent();
  }

  GLFWwindow* window_ = nullptr;  // used on the GUI thread only
  std::atomic<bool> visible_{false}, minimised_{false}, focused_{false};
  std::mutex mu_;
  std::vector<Command> queue_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// What the window keeps between frames.
struct AppState {
  GuiOptions options;
  std::optional<core::Receiver<std::string>> launches;
  std::optional<api::ApiWorkerEnds> api;  // the window's server requests go through this worker
  std::optional<std::string> link_peer_id;
  std::optional<std::string> link_secret;
  std::uint64_t frames = 0;
  bool screenshot_taken = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool clean_point_marked = false;
};

// The crash guard's clean point, once the window has run for a minute (the frame loop wakes at
// least every second). Runs on the GUI thread, which it blocks for the hash and the copy.
void clean_point_step(AppState& state) {
  if (!state.options.crash_guarded || state.clean_point_marked) return;
  if (std::chrono::steady_clock::now() - state.started < update::kCleanPointDelay) return;
  state.clean_point_marked = true;
  update::mark_clean_exit(0);
}

AppState app_new(GuiOptions options, const std::shared_ptr<GlfwMainWindow>& window) {
  AppState state;
  state.api.emplace(api::start_api_worker([] { glfwPostEmptyEvent(); }));
  state.link_peer_id = options.link_peer_id;
  state.link_secret = options.link_secret;
  if (options.instance_lock) {
    if (options.instance_lock->socket) {
      auto [tx, rx] = core::channel<std::string>();
      state.launches.emplace(std::move(rx));
      app::spawn_instance_listener(std::move(options.instance_lock->socket), std::move(tx), [] {
        app::show_main_window();
        glfwPostEmptyEvent();
      });
    }
    app::spawn_tray_thread(window, program_icon());
  }
  state.options = std::move(options);
  return state;
}

// Reads the launch arguments that second starts handed over.
void drain_launches(AppState& state) {
  if (!state.launches) return;
  while (auto launch = state.launches->try_recv()) {
    if (auto peer = app::link_peer_id(*launch)) {
      settings::service_log("[app] 링크를 받았습니다: " + *peer);
      state.link_peer_id = peer;
      state.link_secret = app::link_secret(*launch);
    }
  }
}

void draw(AppState& state) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::Begin("Quillmere", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::TextUnformatted("Quillmere");
  ImGui::TextDisabled("%s", settings::build_label().c_str());
  if (state.options.notice) {
    ImGui::Separator();
    ImGui::TextWrapped("%s", state.options.notice->c_str());
  }
  if (state.link_peer_id) ImGui::Text("%s", state.link_peer_id->c_str());
  ImGui::End();
}

// Screenshot mode: frames follow each other; the 120th is saved and the window closes.
void screenshot_step(AppState& state, GLFWwindow* window) {
  ++state.frames;
  if (state.frames < 120 || state.screenshot_taken) return;
  state.screenshot_taken = true;
  int w = 0, h = 0;
  glfwGetFramebufferSize(window, &w, &h);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<std::uint8_t> flipped(pixels.size());
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  for (int y = 0; y < h; ++y)
    std::copy_n(pixels.data() + static_cast<std::size_t>(h - 1 - y) * row, row, flipped.data() + static_cast<std::size_t>(y) * row);
  const auto& path = *state.options.screenshot;
  (void)platform::create_dirs(path.parent_path());
  if (auto s = platform::save_picture(path, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), flipped); !s)
    std::fprintf(stderr, "screenshot failed: %s\n", s.error().message.c_str());
  glfwSetWindowShouldClose(window, GLFW_TRUE);
}

}  // namespace

int run_builtin_window(GuiOptions options) {
  if (!glfwInit()) {
    const char* description = nullptr;
    glfwGetError(&description);
    std::fprintf(stderr, "Error: %s\n", description ? description : "the window system is not available");
    return 1;
  }
  const bool hidden = options.tray && options.instance_lock.has_value();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, hidden ? GLFW_FALSE : GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1180, 740, "Quillmere", nullptr, nullptr);
  if (window == nullptr) {
    const char* description = nullptr;
    glfwGetError(&description);
    std::fprintf(stderr, "Error: %s\n", description ? description : "the window could not be created");
    glfwTerminate();
    return 1;
  }
  glfwSetWindowSizeLimits(window, 820, 560, GLFW_DONT_CARE, GLFW_DONT_CARE);
  platform::TrayPicture icon = program_icon();
  if (!icon.rgba.empty()) {
    GLFWimage image{icon.width, icon.height, icon.rgba.data()};
    glfwSetWindowIcon(window, 1, &image);
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  install_fonts(1);
  ImGui::StyleColorsLight();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  auto handle = std::make_shared<GlfwMainWindow>();
  handle->attach(window);
  AppState state = app_new(std::move(options), handle);
  const bool screenshot_mode = state.options.screenshot.has_value();
  while (!glfwWindowShouldClose(window)) {
    if (screenshot_mode) glfwPollEvents();
    else glfwWaitEventsTimeout(1.0);
    handle->run_commands();
    drain_launches(state);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw(state);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.96f, 0.96f, 0.97f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (screenshot_mode) screenshot_step(state, window);
    glfwSwapBuffers(window);
    clean_point_step(state);
  }
  app::end_tray();
  if (state.options.crash_guarded) update::mark_clean_exit(0);
  handle->detach();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace ui
