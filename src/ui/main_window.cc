#include "ui/main_window.h"

#include "ui/gl_calls.h"  // first: it sets up the GL header
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "update/main_window_cell.h"
#include "platform/browser.h"
#include "settings/log.h"
#include "ui/frame_painter.h"
#include "ui/frame.h"
#include "ui/gui_window.h"
#include "ui/input_trickle.h"

namespace ui {
namespace {

// Input of any kind since the last frame, or a command for the window: a frame is drawn at once,
// and the one after it too, so that ImGui's reaction to the input shows.
std::atomic<bool> g_input_seen{false};

void note_input() { g_input_seen = true; }

// The window was uncovered (or otherwise lost its picture on the screen): the next frame shows it
// whole.
std::atomic<bool> g_uncovered{false};
// Keys, characters and mouse buttons wait here for the frame that takes them (GUI thread).
std::deque<InputEvent>& pending_input() {
  static std::deque<InputEvent> queue;
  return queue;
}

void queue_input(const InputEvent& e) {
  pending_input().push_back(e);
  note_input();
}

// Hands the toolkit what one frame may take of the waiting input; a frame follows at once for
// the rest.
void feed_input(GuiWindow& gui) {
  GLFWwindow* window = gui.native();
  auto& queue = pending_input();
  for (std::size_t n = events_for_one_frame(queue); n > 0; --n) {
    const InputEvent e = queue.front();
    queue.pop_front();
    switch (e.kind) {
      case InputEvent::Kind::Key:
        ImGui_ImplGlfw_KeyCallback(window, e.code, e.scancode, e.action, e.mods);
        break;
      case InputEvent::Kind::Char:
        ImGui_ImplGlfw_CharCallback(window, static_cast<unsigned int>(e.code));
        break;
      case InputEvent::Kind::MouseButton:
        gui.mouse_button(e.code, e.action, e.mods);
        break;
    }
  }
  if (!queue.empty()) note_input();
}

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

  // GUI thread: binds the window.
  void attach(GLFWwindow* window) {
    window_ = window;
    visible_ = glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
  }
  void set_minimised(bool on) { minimised_ = on; }
  void set_focused(bool on) { focused_ = on; }
  void set_visible(bool on) { visible_ = on; }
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
    note_input();
    glfwPostEmptyEvent();
  }

  GLFWwindow* window_ = nullptr;  // used on the GUI thread only
  std::atomic<bool> visible_{false}, minimised_{false}, focused_{false};
  std::mutex mu_;
  std::vector<Command> queue_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// Wakes the event loop from any thread while the window system is up.
struct Waker {
  std::mutex mu;
  bool alive = true;  // guarded by mu
  std::atomic<bool> woken{false};
  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    if (alive) glfwPostEmptyEvent();
  }
  void stop() {
    std::lock_guard lock(mu);
    alive = false;
  }
};

class GlfwToolkit final : public Toolkit {
 public:
  GlfwToolkit(GLFWwindow* window, std::shared_ptr<GlfwMainWindow> handle, std::shared_ptr<BakedFonts> fonts)
      : window_(window), handle_(std::move(handle)), fonts_(std::move(fonts)) {}

  void viewport(ViewportCommand command) override {
    switch (command) {
      case ViewportCommand::Visible:
        glfwShowWindow(window_);
        handle_->set_visible(true);
        break;
      case ViewportCommand::NotMinimised:
        if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
        handle_->set_minimised(false);
        break;
      case ViewportCommand::Focus: glfwFocusWindow(window_); break;
      case ViewportCommand::Close: glfwSetWindowShouldClose(window_, GLFW_TRUE); break;
      case ViewportCommand::FullScreenOn: {
        GLFWmonitor* monitor = glfwGetPrimaryMonitor();
        if (const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr) {
          glfwGetWindowPos(window_, &saved_x_, &saved_y_);
          glfwGetWindowSize(window_, &saved_w_, &saved_h_);
          glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        }
        break;
      }
      case ViewportCommand::FullScreenOff:
        if (glfwGetWindowMonitor(window_))
          glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_, GLFW_DONT_CARE);
        break;
      case ViewportCommand::Screenshot: screenshot_wanted_ = true; break;
    }
  }
  void set_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }
  core::Status open_url(const std::string& url) override { return platform::open_url(url); }
  TextureId load_texture(const std::string&, const RgbaPicture& picture) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Linear filtering at an edge must not blend in the opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    upload(picture);
    changed_textures_.insert(texture_key(id));
    return id;
  }
  void update_texture(TextureId texture, const RgbaPicture& picture) override {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, picture.width, picture.height, GL_RGBA, GL_UNSIGNED_BYTE,
                    picture.rgba.data());
    changed_textures_.insert(texture_key(static_cast<GLuint>(texture)));
  }
  void free_texture(TextureId texture) override {
    const auto id = static_cast<GLuint>(texture);
    glDeleteTextures(1, &id);
    changed_textures_.insert(texture_key(id));
  }
  void install_fonts() override { ui::install_fonts(*fonts_); }
  void request_repaint(std::chrono::milliseconds delay) override {
    const auto at = std::chrono::steady_clock::now() + delay;
    if (!next_frame_ || at < *next_frame_) next_frame_ = at;
  }
  std::function<void()> repaint_from_any_thread() override {
    return [waker = waker_] { waker->wake(); };
  }
  std::pair<int, int> monitor_size() override {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    return mode ? std::pair{mode->width, mode->height} : std::pair{0, 0};
  }
  std::optional<WindowState> window_state() override {
    if (!update::main_window()) return std::nullopt;
    return WindowState{handle_->is_visible(), handle_->is_minimised(), handle_->is_foreground()};
  }
  std::shared_ptr<update::MainWindowHandle> native_window() override { return handle_; }
  std::optional<RgbaPicture> take_screenshot() override { return std::exchange(screenshot_, std::nullopt); }
  core::Clock& clock() override { return core::system_clock(); }

  // The loop's side.
  std::optional<std::chrono::steady_clock::time_point> take_next_frame() { return std::exchange(next_frame_, {}); }
  // The textures made, changed or freed since the last call.
  std::set<ImTextureID> take_changed_textures() { return std::exchange(changed_textures_, {}); }
  // After a frame was drawn: reads it back when the screenshot command asked for it.
  void after_draw(int width, int height) {
    if (!std::exchange(screenshot_wanted_, false)) return;
    RgbaPicture picture;
    picture.width = width;
    picture.height = height;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    picture.rgba.resize(bottom_up.size());
    for (int y = 0; y < height; ++y)
      std::copy_n(bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row,
                  picture.rgba.data() + static_cast<std::size_t>(y) * row);
    screenshot_ = std::move(picture);
    request_repaint(std::chrono::milliseconds(0));
  }
  void stop() { waker_->stop(); }
  bool screenshot_wanted() const { return screenshot_wanted_; }
  // Waits for input, a wake-up or the requested frame time, whichever comes first; none waits
  // for input or a wake-up only.
  void wait(std::optional<std::chrono::steady_clock::time_point> until) {
    glfwPollEvents();
    for (;;) {
      if (g_input_seen || waker_->woken.exchange(false)) return;
      if (!until) {
        glfwWaitEvents();
        continue;
      }
      const double left = std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      glfwWaitEventsTimeout(left);
    }
  }

 private:
  static ImTextureID texture_key(GLuint id) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)); }
  static void upload(const RgbaPicture& picture) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 picture.rgba.empty() ? nullptr : picture.rgba.data());
  }

  GLFWwindow* window_;
  std::shared_ptr<GlfwMainWindow> handle_;
  std::shared_ptr<BakedFonts> fonts_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::optional<std::chrono::steady_clock::time_point> next_frame_;
  bool screenshot_wanted_ = false;
  std::optional<RgbaPicture> screenshot_;
  std::set<ImTextureID> changed_textures_;
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 1180, saved_h_ = 740;
};


void install_input_notes(GLFWwindow* window, GlfwMainWindow* handle) {
  glfwSetWindowUserPointer(window, handle);
  glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
    static_cast<GlfwMainWindow*>(glfwGetWindowUserPointer(w))->set_minimised(iconified != 0);
    note_input();
  });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
    static_cast<GlfwMainWindow*>(glfwGetWindowUserPointer(w))->set_focused(focused != 0);
    note_input();
  });
  glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { note_input(); });
  glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { note_input(); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { note_input(); });
  glfwSetWindowSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { note_input(); });
}

}  // namespace

int run_builtin_window(GuiOptions options, std::vector<std::string> args) {
  WindowServices services = real_window_services();
  // Only a start that the crash guard counted has a clean point to mark.
  if (!options.crash_guarded) services.mark_clean_exit = [] {};
  return run_builtin_window(std::move(options), std::move(args), std::move(services));
}

int run_builtin_window(GuiOptions options, std::vector<std::string> args, WindowServices services) {
  // The window is laid out in points: at 150 % scaling (144 DPI) it is half as large again in
  // pixels, and its fonts are rasterised for that; moved to a monitor of another scale, it keeps
  // its size in points and each frame follows the scale. The fonts are baked on a thread of their
  // own while the window opens.
  GuiWindowOptions o;
  o.app_name = "Quillmere";
  o.title = "Quillmere";
  o.width = 1180;
  o.height = 740;
  o.min_size = std::pair{820.0f, 560.0f};
  o.visible = !(options.tray && options.instance_lock.has_value());
  o.own_pointer_icons = false;
  o.bake_fonts = [](float scale) { return bake_main_window_fonts(scale); };
  auto handle = std::make_shared<GlfwMainWindow>();
  // Declared before the window, so that it ends after it: a relay poll that waits on a slow server
  // holds up the end of the process, not a window that stays on the screen meanwhile.
  std::unique_ptr<host::HostNetwork> host_network;
  // Before the toolkit's own callbacks, which call these after theirs.
  o.before_toolkit = [&handle](GLFWwindow* w) { install_input_notes(w, handle.get()); };
  auto opened = GuiWindow::open(o);
  if (!opened.ok()) {
    std::fprintf(stderr, "Error: %s\n", opened.error().message.c_str());
    return 1;
  }
  const std::unique_ptr<GuiWindow> gui = std::move(opened).value();
  GLFWwindow* window = gui->native();
  handle->attach(window);
  // Keys, characters and buttons reach the toolkit through the queue, a frame's worth at a time.
  glfwSetKeyCallback(window, [](GLFWwindow*, int key, int scancode, int action, int mods) {
    queue_input({InputEvent::Kind::Key, key, scancode, action, mods});
  });
  glfwSetCharCallback(window, [](GLFWwindow*, unsigned int c) {
    queue_input({InputEvent::Kind::Char, static_cast<int>(c), 0, 0, 0});
  });
  glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int mods) {
    queue_input({InputEvent::Kind::MouseButton, button, 0, action, mods});
  });
  const std::shared_ptr<BakedFonts>& fonts = gui->baked_fonts();

  GlfwToolkit toolkit(window, handle, fonts);
  {
    AppState state = app_new(toolkit, services, std::move(options), std::move(args));
    const bool screenshot_mode = state.screenshot_path.has_value();
    FramePainter painter(*gui);
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) {
      g_uncovered.store(true);
      note_input();
    });
    // The user's session ends: the window's end runs at once, as the system may end the process
    // as soon as the window has answered; then the window closes as for the user's close.
    on_session_end(window, [&state, window] {
      glfwSetWindowShouldClose(window, GLFW_TRUE);
      app_on_exit(state);
    });
    constexpr float kClear[4] = {16 / 255.0f, 18 / 255.0f, 24 / 255.0f, 1.0f};
    while (!glfwWindowShouldClose(window)) {
      auto next = toolkit.take_next_frame();
      if (screenshot_mode) glfwPollEvents();
      else toolkit.wait(next);
      // The frame after an input frame comes at once as well.
      const bool had_input = g_input_seen.exchange(false);
      if (had_input) toolkit.request_repaint(std::chrono::milliseconds(0));
      handle->run_commands();
      if (glfwWindowShouldClose(window)) break;
      const auto frame_start = std::chrono::steady_clock::now();
      // Texts met in the last frame that no font of their size could draw get glyphs of their own.
      if (rebuild_fonts()) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        painter.redraw_all();
      }
      // An uncovered window lost what the screen showed of it.
      if (g_uncovered.exchange(false)) painter.redraw_all();
      feed_input(*gui);  // before the toolkit's frame start, which reads the buttons
      gui->begin_frame();
      app_update(state);
      if (fonts_stale()) toolkit.request_repaint(std::chrono::milliseconds(0));
      ImGui::Render();
      const auto [w, h] = gui->framebuffer_size();
      if (toolkit.screenshot_wanted()) painter.redraw_all();
      // A frame that looks exactly like the one on screen is not drawn again, and one that differs
      // draws only the parts that changed: on a software renderer (Xvfb) drawing the window is
      // most of a resting window's work, and a wall of pictures where one changed costs one tile.
      if (!painter.draw(*ImGui::GetDrawData(), toolkit.take_changed_textures(), {}, kClear)) {
        if (services.frame_timed) services.frame_timed(std::chrono::steady_clock::now() - frame_start);
        continue;
      }
      toolkit.after_draw(w, h);
      if (services.frame_timed) {
        glFinish();  // the drawing itself counts, not only its queueing
        services.frame_timed(std::chrono::steady_clock::now() - frame_start);
      }
      painter.show();
    }
    on_session_end(window, nullptr);
    app_on_exit(state);
    host_network = std::move(state.host_network);
    toolkit.stop();
    handle->detach();
  }
  return 0;
}

}  // namespace ui
