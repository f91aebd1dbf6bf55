// GuiWindow on a private X server, driven by a second client as a window manager or the user
// would: clicks, a new size and the window's end reach the frames through the events GLFW reads.
#include <gtest/gtest.h>

#include "ui/gl_calls.h"  // first: it sets up the GL header
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/display_connection.h"
#include "support/xvfb.h"
#include "ui/gui_window.h"

// Last: Xlib's macros (Status, None, Bool) would spoil the names above.
#include <X11/Xlib.h>
#undef Status

namespace {

class GuiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(xvfb_.display().empty());
    // As the program does at start: Xlib's error handlers count errors instead of ending it.
    platform::prepare_display_connections();
    other_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(other_, nullptr);
    ui::GuiWindowOptions o;
    o.app_name = o.title = "gui-window-test";
    o.position = std::pair{0.0f, 0.0f};
    o.width = 400;
    o.height = 300;
    auto opened = ui::GuiWindow::open(o);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    window_ = std::move(opened).value();
    xwindow_ = static_cast<Window>(ui::native_window_id(window_->native()));
  }
  void TearDown() override {
    window_.reset();
    if (other_ != nullptr) XCloseDisplay(other_);
  }

  // One pass of a window's loop: the events read, a frame with one button, drawn. True when the
  // button was clicked.
  bool frame(const std::function<void()>& before = {}) {
    glfwPollEvents();
    if (before) before();
    window_->begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::SetCursorPos(ImVec2(40, 40));
    const bool clicked = ImGui::Button("press", ImVec2(120, 60));
    hovered_ = ImGui::IsItemHovered();
    ImGui::End();
    constexpr float kClear[4] = {0, 0, 0, 1};
    window_->end_frame(kClear);
    return clicked;
  }

  // Runs frames until `done` holds; generous, as the machine may be loaded.
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The pointer onto the button, moved by the X server: the window hears of it as it would of the
  // user's mouse.
  void point_at_button() {
    const float ppp = window_->pixels_per_point();
    XWarpPointer(other_, 0, xwindow_, 0, 0, 0, 0, static_cast<int>(100 * ppp), static_cast<int>(70 * ppp));
    XSync(other_, False);
  }

  test_support::Xvfb xvfb_;
  Display* other_ = nullptr;  // the second client
  std::unique_ptr<ui::GuiWindow> window_;
  Window xwindow_ = 0;
  bool hovered_ = false;
};

TEST_F(GuiWindowTest, AClickWithinOnePollIsAClick) {
  // The press and its release arrive together, before the frame that takes them: from the X
  // server through GLFW's callbacks, or handed on by a window that queues the buttons itself.
  struct Case {
    const char* name;
    bool handed_on;
  };
  for (const Case& c : {Case{"from the X server", false}, Case{"handed on by the window", true}}) {
    SCOPED_TRACE(c.name);
    point_at_button();
    ASSERT_TRUE(frames_until([&] { return hovered_; }));
    std::function<void()> click;
    if (c.handed_on) {
      click = [&] {
        window_->mouse_button(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
        window_->mouse_button(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
      };
    } else {
      for (const int type : {ButtonPress, ButtonRelease}) {
        XEvent e{};
        e.xbutton.type = type;
        e.xbutton.window = xwindow_;
        e.xbutton.button = Button1;
        e.xbutton.same_screen = True;
        XSendEvent(other_, xwindow_, False, NoEventMask, &e);
      }
      XSync(other_, False);
    }
    int clicks = frame(click);
    for (int i = 0; i < 3; ++i) clicks += frame();
    EXPECT_EQ(clicks, 1);
  }
}

TEST_F(GuiWindowTest, TheFrameFollowsANewSizeFromAnotherClient) {
  frame();
  XResizeWindow(other_, xwindow_, 520, 360);
  XSync(other_, False);
  const float ppp = window_->pixels_per_point();
  ASSERT_TRUE(frames_until([&] {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    return size.x == 520 / ppp && size.y == 360 / ppp;
  }));
  EXPECT_EQ(window_->framebuffer_size(), (std::pair{520, 360}));
}

TEST_F(GuiWindowTest, AWindowDestroyedByAnotherClientEndsItsLoop) {
  frame();
  XDestroyWindow(other_, xwindow_);
  XSync(other_, False);
  EXPECT_TRUE(frames_until([&] { return glfwWindowShouldClose(window_->native()) != 0; }));
}

}  // namespace
