#include "ui/viewer_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <deque>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "core/helpers.h"
#include "engine/stats_accumulator.h"
#include "platform/desktop_windows.h"
#include "platform/known_folders.h"
#include "platform/screen_metrics.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "ui/frame_pacer.h"
#include "ui/frame_painter.h"
#include "ui/picture_road.h"
#include "ui/picture_scale.h"
#include "ui/gui_window.h"
#include "ui/input_trickle.h"
#include "ui/pages/notice_windows.h"
#include "ui/remote_picture.h"
#include "ui/remote_texture.h"
#include "ui/viewer_cursors.h"
#include "ui/viewer_input.h"
#include "ui/viewer_menus.h"
#include "ui/viewer_metrics.h"
#include "ui/viewer_watch.h"

namespace ui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first hint names the menu button as it looks: the logo is drawn before the text.
constexpr char kFirstHint[] = "Quillmere 버튼으로 접속 해제와 다른 메뉴를 쓸 수 있습니다 (Ctrl+Shift+M)";
constexpr char kButtonTooltip[] = "메뉴: 접속 해제 등 (Ctrl+Shift+M) · 끌어서 옮길 수 있습니다";
constexpr char kHiddenToast[] = "버튼을 이번 접속 동안 숨겼습니다. Ctrl+Shift+M으로 메뉴를 다시 열 수 있습니다.";
constexpr char kResolutionToast[] = "해상도를 바꾸는 중…";
// One line of the wheel (a notch) in points.
constexpr float kPointsPerWheelLine = 120;

// Every fixed text of the window, so that its fonts carry their glyphs.
const std::vector<std::string>& window_texts() {
  static const std::vector<std::string> texts = {
      kFirstHint, std::string(pages::kWaitingText), kButtonTooltip, kHiddenToast, kResolutionToast, kReconnectingTitle, kSlowNetworkBody,
      kDecodeLagTitle, kResolutionTooltip, "네트워크 느림 ms 해상도: 버튼 숨기기 전체 화면 창 모드 통계 보기 통계 닫기",
      "해상도 · 원격 그대로 내 모니터 키 보내기 창 색 접속 해제 접속자 (나) 한/영 한자 Windows 키",
      "직접 연결 서버 중계 JPEG 타일 fps Decode Encode Network Bitrate N/A ms Mbps ×·—…▶✔⚠☰⛶⌨⏏",
      "에 연결하지 못했습니다 '"};
  return texts;
}

ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) { return IM_COL32(r, g, b, a); }
ImU32 rgb(std::uint32_t color, std::uint8_t a = 255) {
  return IM_COL32((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF, a);
}
ImVec2 im(Vec2 v) { return {v.x, v.y}; }
Rect rect_of(ImVec2 min, ImVec2 size) { return {min.x, min.y, size.x, size.y}; }

constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoNav;

// The icons of the menu rows. Those outside the Basic Multilingual Plane cannot be drawn from the
// font atlas (its characters are 16 bits): they are drawn as small figures instead.
enum class Icon { None, Eye, FullScreen, Restore, Chart, Monitor, Keyboard, Eject, Check };

void draw_icon(ImDrawList* dl, Icon icon, ImVec2 c, ImU32 color) {
  switch (icon) {
    case Icon::None: return;
    case Icon::Eye: {
      dl->PathArcTo(ImVec2(c.x, c.y + 5), 8, 3.7f, 5.72f, 10);
      dl->PathArcTo(ImVec2(c.x, c.y - 5), 8, 0.56f, 2.58f, 10);
      dl->PathStroke(color, ImDrawFlags_Closed, 1.4f);
      dl->AddCircleFilled(c, 2.6f, color);
      return;
    }
    case Icon::Restore:
      dl->AddRect(ImVec2(c.x - 4, c.y - 7), ImVec2(c.x + 7, c.y + 3), color, 1, 0, 1.3f);
      dl->AddRectFilled(ImVec2(c.x - 7, c.y - 3), ImVec2(c.x + 4, c.y + 7), rgb(24, 24, 26), 1);
      dl->AddRect(ImVec2(c.x - 7, c.y - 3), ImVec2(c.x + 4, c.y + 7), color, 1, 0, 1.3f);
      return;
    case Icon::Chart: {
      const ImVec2 points[] = {{c.x - 7, c.y + 4}, {c.x - 3, c.y - 1}, {c.x + 1, c.y + 2}, {c.x + 7, c.y - 5}};
      dl->AddPolyline(points, 4, color, 0, 1.5f);
      dl->AddLine(ImVec2(c.x - 7, c.y + 7), ImVec2(c.x + 7, c.y + 7), color, 1.2f);
      return;
    }
    case Icon::Monitor:
      dl->AddRect(ImVec2(c.x - 7, c.y - 6), ImVec2(c.x + 7, c.y + 4), color, 1.5f, 0, 1.3f);
      dl->AddLine(ImVec2(c.x, c.y + 4), ImVec2(c.x, c.y + 7), color, 1.3f);
      dl->AddLine(ImVec2(c.x - 4, c.y + 7), ImVec2(c.x + 4, c.y + 7), color, 1.3f);
      return;
    default: break;
  }
  const char* glyph = icon == Icon::FullScreen ? "⛶" : icon == Icon::Keyboard ? "⌨" : icon == Icon::Eject ? "⏏" : "✔";
  ImFont* font = font_at(16);
  const ImVec2 size = font->CalcTextSizeA(font->FontSize * ImGui::GetIO().FontGlobalScale, FLT_MAX, 0, glyph);
  dl->AddText(font, font->FontSize * ImGui::GetIO().FontGlobalScale, ImVec2(c.x - size.x / 2, c.y - size.y / 2), color,
              glyph);
}

// Text in a chosen font size at a point of a draw list.
ImVec2 text_size(float size, const char* text) {
  ImFont* font = font_at(size);
  return font->CalcTextSizeA(font->FontSize * ImGui::GetIO().FontGlobalScale, FLT_MAX, 0, text);
}
void draw_text(ImDrawList* dl, float size, ImVec2 at, ImU32 color, const char* text) {
  ImFont* font = font_at(size);
  dl->AddText(font, font->FontSize * ImGui::GetIO().FontGlobalScale, at, color, text);
}

struct RowResponse {
  bool clicked = false;
  bool hovered = false;
  Rect rect;
};

// One row of a menu: 32 points high over the panel's width.
RowResponse menu_row(const char* id, Icon icon, const std::string& label, const std::string& right, ImU32 color,
                     bool sub_menu) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  RowResponse r;
  r.clicked = ImGui::InvisibleButton(id, ImVec2(width, 32));
  r.hovered = ImGui::IsItemHovered();
  r.rect = rect_of(pos, ImVec2(width, 32));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (r.hovered) dl->AddRectFilled(ImVec2(pos.x + 4, pos.y + 1), ImVec2(pos.x + width - 4, pos.y + 31), rgb(58, 56, 56), 4);
  draw_icon(dl, icon, ImVec2(pos.x + 22, pos.y + 16), color);
  const ImVec2 label_size = text_size(14.5f, label.c_str());
  draw_text(dl, 14.5f, ImVec2(pos.x + (icon != Icon::None ? 42 : 16), pos.y + 16 - label_size.y / 2), color, label.c_str());
  if (sub_menu) {
    const ImVec2 s = text_size(11, "▶");
    draw_text(dl, 11, ImVec2(pos.x + width - 16 - s.x, pos.y + 16 - s.y / 2), rgb(220, 220, 220), "▶");
  } else if (!right.empty()) {
    const ImVec2 s = text_size(12.5f, right.c_str());
    draw_text(dl, 12.5f, ImVec2(pos.x + width - 14 - s.x, pos.y + 16 - s.y / 2), rgb(150, 150, 150), right.c_str());
  }
  return r;
}

// Opens a menu panel of the given width at a corner, its rows without spacing between them;
// end_menu_panel closes it and gives its rectangle.
void begin_menu_panel(const char* id, Vec2 corner, float width) {
  ImGui::SetNextWindowPos(im(corner));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(24, 24, 26));
  ImGui::Begin(id, nullptr, kOverlayFlags | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
}
Rect end_menu_panel() {
  ImGui::PopStyleVar();
  const Rect r = rect_of(ImGui::GetWindowPos(), ImGui::GetWindowSize());
  ImGui::End();
  return r;
}

class ViewerApp;

// What asks the GUI thread for a frame from another thread: the flag says a host message came,
// the empty event wakes the thread.
class GlfwRepainter : public viewer::Repainter {
 public:
  void request_repaint() override {
    asked.store(true);
    glfwPostEmptyEvent();
  }
  std::atomic<bool> asked{false};
};

// Frames are drawn at most once per display refresh (FramePacer), and never more than 240 a second
// where the swap does not wait for one: a host that sends pointer or picture messages faster only
// makes the next frame show more of them.
constexpr double kMaxFramesPerSecond = 240;
// The refresh rate taken when the display does not tell its own (a virtual X server).
constexpr double kUsualRefresh = 60;
// A notice's fill breathes slowly (a sweep takes 425 ms): a frame every 80 ms shows it smoothly
// enough, and a notice that stays up for minutes costs little.
constexpr milliseconds kPulseFrame{80};
// Texts from the host reach the local clipboard at most this often (the newest one wins).
constexpr milliseconds kClipboardSpacing{250};

class ViewerApp {
 public:
  ViewerApp(ViewerWindowSetup setup, std::unique_ptr<GuiWindow> window, std::shared_ptr<GlfwRepainter> repainter)
      : s_(std::move(setup)),
        window_(std::move(window)),
        glfw_(window_->native()),
        icons_(glfw_),
        watch_(s_.start),
        full_screen_(s_.receive.full_screen),
        menu_open_(s_.menu_open),
        resolution_open_(s_.resolution_menu_open),
        fractions_(s_.button_fractions),
        requested_(s_.requested),
        window_color_(s_.window_color) {
    repainter_ = std::move(repainter);
    watch_.show_toast(kFirstHint, s_.start);
    if (auto reader = platform::open_ime_key_reader(); reader.ok()) ime_ = std::move(reader).value();
    if (auto metrics = platform::read_screen_metrics(); metrics.ok()) screen_ = *metrics;
    glfwSetWindowUserPointer(glfw_, this);
    glfwSetKeyCallback(glfw_, on_key);
    glfwSetMouseButtonCallback(glfw_, on_mouse_button);
    glfwSetScrollCallback(glfw_, on_scroll);
    glfwSetWindowRefreshCallback(glfw_, [](GLFWwindow* w) {
      ViewerApp* app = app_of(w);
      app->uncovered_ = true;
      app->any_input_ = true;
    });
    glfwSetCursorPosCallback(glfw_, [](GLFWwindow* w, double x, double y) {
      ViewerApp* app = app_of(w);
      app->window_->note_pointer(x, y);
      app->any_input_ = true;
      app->last_cursor_ = Vec2{static_cast<float>(x / app->ppp()), static_cast<float>(y / app->ppp())};
      if (app->events_.empty() || app->events_.back().kind != FrameEvent::Kind::Motion) {
        FrameEvent e;
        e.kind = FrameEvent::Kind::Motion;
        e.modifiers = app->held_modifiers();
        app->events_.push_back(e);
      }
    });
    // The display the window moved to may refresh at another rate.
    glfwSetWindowPosCallback(glfw_, [](GLFWwindow* w, int, int) { app_of(w)->pacer_.set_refresh(refresh_period(w)); });
  }

  // The frame loop, until the window closes. A frame is drawn for input, for an animation or a
  // deadline that asked for one, and for host messages that changed something visible, paced by
  // the display's refresh (FramePacer); a move of the host pointer's dot alone goes past the toolkit.
  void run() {
    while (!glfwWindowShouldClose(glfw_)) {
      // Input is read on every pass: while host messages keep a frame due and a frame takes longer
      // than a refresh, the loop would otherwise draw again and again without reading any.
      glfwPollEvents();
      const Clock::time_point now = Clock::now();
      if (repainter_->asked.exchange(false)) host_news_ = true;
      const Change change = host_news_ ? visible_change(now) : Change::None;
      // A new size (the window's own fit() or another client's) counts as input: the window lays
      // out again.
      const bool resized = window_->framebuffer_size() != framed_size_;
      const FramePacer::Step step = pacer_.next(now, any_input_ || resized || !events_.empty(), change);
      if (step.kind == FramePacer::Step::Kind::Wait) {
        if (change == Change::None) host_news_ = false;
        // Input and host messages that come meanwhile wake the loop and are weighed again.
        glfwWaitEventsTimeout(std::max(std::chrono::duration<double>(step.until - now).count(), 1e-4));
        continue;
      }
      host_news_ = false;
      if (step.kind == FramePacer::Step::Kind::Dot) move_dot(now);
      else frame();
    }
    on_exit();
  }

 private:
  std::unique_ptr<platform::WindowPicture> open_window_picture() {
    if (painter_.road() != FramePainter::Road::PartsOfBackBuffer) return nullptr;
    auto picture = window_picture(glfw_);
    return picture.ok() ? std::move(picture).value() : nullptr;
  }

  ImTextureID texture_id() const { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(picture_.texture_id())); }

  static ViewerApp* app_of(GLFWwindow* w) { return static_cast<ViewerApp*>(glfwGetWindowUserPointer(w)); }

  Modifiers held_modifiers() const {
    auto down = [&](int a, int b) { return modifier_keys_.count(a) > 0 || modifier_keys_.count(b) > 0; };
    return {down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT), down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL),
            down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT)};
  }

  static void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
    ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    ViewerApp* app = app_of(w);
    app->any_input_ = true;
    if (key == GLFW_KEY_UNKNOWN) return;
    const bool pressed = action != GLFW_RELEASE;
    switch (key) {
      case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT: case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL:
      case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT: {
        if (pressed) app->modifier_keys_.insert(key);
        else app->modifier_keys_.erase(key);
        FrameEvent e;
        e.kind = FrameEvent::Kind::ModifiersChanged;
        e.modifiers = app->held_modifiers();
        app->events_.push_back(e);
        return;
      }
      default: break;
    }
    // Escape closes an open menu and goes no further, its release neither.
    if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS && app->menu_open_) {
      app->menu_open_ = app->keys_open_ = app->resolution_open_ = false;
      app->swallowed_.insert(key);
      return;
    }
    FrameEvent e;
    e.key = key;
    e.pressed = pressed;
    e.repeat = action == GLFW_REPEAT;
    e.modifiers = app->held_modifiers();
    // The C, X or V of a copy, cut or paste is not a key of its own, neither down nor up.
    if (app->swallowed_.count(key)) {
      if (!pressed) app->swallowed_.erase(key);
      return;
    }
    if (action == GLFW_PRESS && e.modifiers.ctrl && (key == GLFW_KEY_C || key == GLFW_KEY_X || key == GLFW_KEY_V)) {
      app->swallowed_.insert(key);
      if (key == GLFW_KEY_C) e.kind = FrameEvent::Kind::Copy;
      if (key == GLFW_KEY_X) e.kind = FrameEvent::Kind::Cut;
      if (key == GLFW_KEY_V) {
        const char* text = glfwGetClipboardString(w);
        if (text == nullptr || *text == '\0') return;
        e.kind = FrameEvent::Kind::Paste;
        e.text = text;
      }
    }
    app->events_.push_back(std::move(e));
  }

  static void on_mouse_button(GLFWwindow* w, int button, int action, int mods) {
    ViewerApp* app = app_of(w);
    // The toolkit sees buttons a frame's worth at a time: a press and a release between two frames
    // would otherwise reach it as no click at all.
    InputEvent event{InputEvent::Kind::MouseButton, button, 0, action, mods};
    if (app->last_cursor_) {
      event.placed = true;
      event.x = app->last_cursor_->x;
      event.y = app->last_cursor_->y;
    }
    app->mouse_queue_.push_back(event);
    FrameEvent happened;
    happened.kind = FrameEvent::Kind::Button;
    happened.key = button;
    happened.pressed = action == GLFW_PRESS;
    happened.modifiers = app->held_modifiers();
    app->events_.push_back(happened);
    app->any_input_ = true;
  }

  static void on_scroll(GLFWwindow* w, double dx, double dy) {
    ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
    ViewerApp* app = app_of(w);
    app->any_input_ = true;
    // The window system counts a scroll to the left as positive; on the wire positive is to the
    // right (as the host's wheel reads it), so the sign turns here.
    if (app->events_.empty() || app->events_.back().kind != FrameEvent::Kind::Wheel) {
      FrameEvent e;
      e.kind = FrameEvent::Kind::Wheel;
      e.modifiers = app->held_modifiers();
      app->events_.push_back(e);
    }
    app->events_.back().wheel_x -= static_cast<float>(dx) * kPointsPerWheelLine;
    app->events_.back().wheel_y += static_cast<float>(dy) * kPointsPerWheelLine;
  }

  void ask_frame_within(milliseconds ms) { pacer_.ask_within(ms); }

  // The refresh period of the display that shows most of the window (the primary one when none
  // does), from its mode; a virtual X server tells none: the usual 60 Hz then.
  static Clock::duration refresh_period(GLFWwindow* w) {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(w, &x, &y);
    glfwGetWindowSize(w, &width, &height);
    GLFWmonitor* best = glfwGetPrimaryMonitor();
    long best_area = 0;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
      const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
      if (mode == nullptr) continue;
      int mx = 0, my = 0;
      glfwGetMonitorPos(monitors[i], &mx, &my);
      const long w_overlap = std::max(0, std::min(x + width, mx + mode->width) - std::max(x, mx));
      const long h_overlap = std::max(0, std::min(y + height, my + mode->height) - std::max(y, my));
      if (w_overlap * h_overlap > best_area) {
        best_area = w_overlap * h_overlap;
        best = monitors[i];
      }
    }
    double refresh = kUsualRefresh;
    if (const GLFWvidmode* mode = best ? glfwGetVideoMode(best) : nullptr; mode && mode->refreshRate > 0)
      refresh = std::min<double>(mode->refreshRate, kMaxFramesPerSecond);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / refresh));
  }

  // What host messages since the last frame changed that the window would show: nothing, only the
  // place of the host pointer's dot where the window draws it itself, or what takes a frame.
  using Change = FramePacer::Change;
  Change visible_change(Clock::time_point now) {
    if (s_.shared.title->get() != shown_title_ || s_.shared.status->get() != shown_status_) return Change::Frame;
    std::lock_guard lock(s_.shared.screen->mu);
    const engine::RemoteScreen& screen = s_.shared.screen->screen;
    if (screen.clipboard || screen.notice) return Change::Frame;
    if (screen.frames != drawn_.frames || screen.width != drawn_.width || screen.height != drawn_.height)
      return Change::Frame;
    if (screen.cursor_shape != drawn_.shape) return Change::Frame;
    if (screen.cursor == drawn_.cursor) return Change::None;
    if (!drawn_.dot && !shows_cursor_dot(input_, drawn_.hovered, screen.cursor, screen.cursor_shape, screen.width,
                                         screen.height, now))
      return Change::None;
    return picture_.dot_direct() ? Change::DotOnly : Change::Frame;
  }

  // The dot where the host's pointer is now, without a frame.
  void move_dot(Clock::time_point now) {
    std::optional<engine::RemoteCursor> cursor;
    std::uint8_t shape = 0;
    {
      std::lock_guard lock(s_.shared.screen->mu);
      cursor = s_.shared.screen->screen.cursor;
      shape = s_.shared.screen->screen.cursor_shape;
    }
    drawn_.cursor = cursor;
    dot_wanted_.reset();
    if (image_shown_ && shows_cursor_dot(input_, drawn_.hovered, cursor, shape, drawn_.width, drawn_.height, now))
      dot_wanted_ = cursor_dot_position(*image_shown_, *cursor, drawn_.width, drawn_.height);
    drawn_.dot = dot_wanted_.has_value();
    picture_.move_dot(dot_in_pixels(), drawn_.width, drawn_.height);
  }

  // The dot wanted, in framebuffer pixels.
  std::optional<PointerDot> dot_in_pixels() const {
    if (!dot_wanted_) return std::nullopt;
    const auto scale = static_cast<float>(ppp());
    return PointerDot{dot_wanted_->x * scale, dot_wanted_->y * scale, scale};
  }

  // The local clipboard gets the newest text from the host, paced (ClipboardPacer).
  void apply_remote_clipboard(std::optional<std::string> text, Clock::time_point now) {
    if (auto ready = clipboard_.take(std::move(text), now)) glfwSetClipboardString(glfw_, ready->c_str());
    if (auto due = clipboard_.due()) pacer_.ask_at(std::max(*due, now));
  }
  void send(engine::ViewerMessage message) { (void)s_.shared.sender->send(std::move(message)); }
  float ppp() const { return window_->pixels_per_point(); }
  int px(float points) const { return static_cast<int>(std::lround(points * ppp())); }
  Rect window_rect() const {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    return {0, 0, size.x, size.y};
  }

  void frame() {
    any_input_ = false;
    const Clock::time_point now = Clock::now();
    cursor_ = CursorIcon::Arrow;

    // Title.
    const std::string title = s_.shared.title->get();
    if (title != shown_title_) {
      glfwSetWindowTitle(glfw_, title.c_str());
      shown_title_ = title;
    }
    // Title-bar colours: this desktop offers no coloured title bar, so the strip shows instead.
    if (!colors_applied_) {
      colors_applied_ = true;
      color_accepted_ = false;
    }

    // Remote clipboard, host notice, snapshot.
    std::uint32_t width = 0, height = 0;
    std::uint64_t frames = 0;
    std::optional<engine::RemoteCursor> cursor;
    std::uint8_t shape = 0;
    std::optional<std::string> clipboard, notice;
    {
      std::lock_guard lock(s_.shared.screen->mu);
      engine::RemoteScreen& screen = s_.shared.screen->screen;
      clipboard = std::exchange(screen.clipboard, std::nullopt);
      notice = std::exchange(screen.notice, std::nullopt);
    }
    apply_remote_clipboard(std::move(clipboard), now);
    if (notice) watch_.show_toast("해상도: " + *notice, now);
    {
      std::lock_guard lock(s_.shared.screen->mu);
      const engine::RemoteScreen& screen = s_.shared.screen->screen;
      width = screen.width;
      height = screen.height;
      frames = screen.frames;
      cursor = screen.cursor;
      shape = screen.cursor_shape;
    }
    drawn_.frames = frames;
    drawn_.width = width;
    drawn_.height = height;
    drawn_.cursor = cursor;
    drawn_.shape = shape;
    drawn_.dot = false;
    shown_status_ = s_.shared.status->get();

    fit(width, height);
    // The new picture goes to the window before the frame is built: what nothing covered in the
    // last frame goes straight onto it, where the system offers that road. OpenGL then draws the
    // rest, the overlays that moved, opened, closed or changed, and everything after the window
    // was uncovered, from a texture brought up to date only when it draws (and before it does:
    // what it draws over a part put past it is the same picture). So whatever this frame changed
    // of the overlays or the window's size, OpenGL draws it last, over the parts put past it.
    if (std::exchange(uncovered_, false)) painter_.redraw_all();
    RemotePicture::Taken taken = picture_.take(width, height, frames, [this](int w, int h) {
      return painter_.draws_whole(w, h);
    });
    if (taken.first) ask_frame_within(milliseconds(0));

    // A button counts where it was made: the frame that takes it sees the pointer there, and the
    // moves after it reach the host in the frames after.
    framed_size_ = window_->framebuffer_size();
    window_->begin_frame(feed_mouse_buttons());
    central_panel(width, height, cursor, shape, now);
    draw_remote_view(width, height, now);
    ImGui::EndFrame();
    icons_.show(cursor_);
    ImGui::Render();
    ImDrawData& data = *ImGui::GetDrawData();
    const int fb_width = static_cast<int>(data.DisplaySize.x * data.FramebufferScale.x);
    const int fb_height = static_cast<int>(data.DisplaySize.y * data.FramebufferScale.y);
    std::optional<PicturePlace> place;
    std::vector<DamageRect> over;
    if (image_shown_) {
      place = picture_place(data.FramebufferScale);
      if (picture_.wants_over()) over = drawn_over(data, texture_id());
    }
    picture_.placed(place, fb_width, fb_height, std::move(over), width, height, taken);
    const auto bring_texture_up_to_date = [&](const std::vector<DamageRect>& parts) {
      picture_.bring_texture_up_to_date(parts, width, height);
    };
    if (painter_.draw(data, {}, taken.drawn, nullptr, bring_texture_up_to_date)) {
      painter_.show();
      taken.repainted.insert(taken.repainted.end(), painter_.last_parts().begin(), painter_.last_parts().end());
    }
    picture_.finish(dot_in_pixels(), taken.repainted, width, height);
    // A panel that opened or closed takes the toolkit a frame more to place and order: until then
    // a press would find the window behind it. Those frames are drawn at once, not at the next input.
    // So does a tooltip, which the toolkit sizes in its first frame and shows from its second.
    const std::array<bool, 6> panels{menu_open_, keys_open_, resolution_open_, stats_shown_, button_hidden_,
                                     std::exchange(tooltip_, false)};
    if (panels != shown_panels_) settle_frames_ = 2;
    shown_panels_ = panels;
    if (settle_frames_ > 0) {
      --settle_frames_;
      ask_frame_within(milliseconds(0));
    }
    if (session_ended_) glfwSetWindowShouldClose(glfw_, GLFW_TRUE);
  }

  // Where the picture shows, in framebuffer pixels.
  PicturePlace picture_place(ImVec2 scale) const {
    const Rect& image = *image_shown_;
    return {image.x * scale.x, image.y * scale.y, image.w * scale.x, image.h * scale.y};
  }

  // After a failure of the road past OpenGL: OpenGL draws everything from the next frame on.
  void give_up_window_picture(const std::string& why) {
    settings::service_log("[viewer] 화면을 창에 바로 그리지 못해 OpenGL로 그립니다 (" + why + ")");
    painter_.redraw_all();
    ask_frame_within(milliseconds(0));
  }

  // Takes the frame's events, in the order they came, and hands the toolkit the buttons among them:
  // as many as one frame of the toolkit may take; a frame follows for the rest. Where the pointer was
  // at the last of those buttons, when known.
  std::optional<std::pair<float, float>> feed_mouse_buttons() {
    std::optional<std::pair<float, float>> at;
    const std::size_t taken = events_for_frame(events_, events_for_one_frame(mouse_queue_));
    frame_events_.assign(std::make_move_iterator(events_.begin()),
                         std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(taken)));
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken));
    const auto buttons = std::count_if(frame_events_.begin(), frame_events_.end(),
                                       [](const FrameEvent& e) { return e.kind == FrameEvent::Kind::Button; });
    for (auto n = buttons; n > 0; --n) {
      const InputEvent e = mouse_queue_.front();
      mouse_queue_.pop_front();
      window_->mouse_button(e.code, e.action, e.mods);
      if (e.placed) at = std::pair{e.x, e.y};
      // Where the primary button went down, for the frames after it that see the pointer moved on.
      if (e.code == GLFW_MOUSE_BUTTON_LEFT && e.action == GLFW_PRESS)
        left_press_at_ = e.placed ? std::optional(Vec2{e.x, e.y}) : last_cursor_;
    }
    return at;
  }

  void fit(std::uint32_t width, std::uint32_t height) {
    if (!needs_fit(width, height, full_screen_, fitted_, s_.receive.resizable)) return;
    std::optional<Vec2> monitor;
    if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
      if (const GLFWvidmode* mode = glfwGetVideoMode(m))
        monitor = Vec2{static_cast<float>(mode->width) / ppp(), static_cast<float>(mode->height) / ppp()};
    }
    const WindowPlacement p = fit_window(width, height, ppp(), monitor, s_.cascade_slot);
    glfwSetWindowSize(glfw_, px(p.width), px(p.height));
    glfwSetWindowPos(glfw_, px(p.x), px(p.y));
    window_->ask_size();
    fitted_ = viewer::Resolution{width, height};
  }

  void central_panel(std::uint32_t width, std::uint32_t height, std::optional<engine::RemoteCursor> cursor,
                     std::uint8_t shape, Clock::time_point now) {
    const Rect win = window_rect();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(win.w, win.h));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    // No background of its own: the picture and the black around it cover every pixel, each drawn
    // once (the frame is not cleared first either).
    ImGui::Begin("##remote", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(3);
    remote_image_input(win, width, height, cursor, shape, now);
    // The host's colour across the top, where a coloured title bar would show it.
    if (!color_accepted_ && !full_screen_)
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(win.w, 4), rgb(window_color_));
    ImGui::End();
  }

  void remote_image_input(const Rect& area, std::uint32_t width, std::uint32_t height,
                          std::optional<engine::RemoteCursor> cursor, std::uint8_t shape, Clock::time_point now) {
    FrameInput input;
    input.events = std::exchange(frame_events_, {});
    input.focused = window_->focused();
    // With events left for the next frame, the modifiers as this frame's last event left them.
    input.modifiers = events_.empty() || input.events.empty() ? held_modifiers() : input.events.back().modifiers;
    input.image_shown = picture_.texture_id() != 0;
    input.menu_open = menu_open_;

    if (!input.image_shown) {
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.right(), area.bottom()), rgb(0, 0, 0));
      const ImVec2 size = ImGui::CalcTextSize(pages::kWaitingText.data(), pages::kWaitingText.data() + pages::kWaitingText.size());
      ImGui::SetCursorScreenPos(ImVec2(area.x + (area.w - size.x) / 2, area.y + (area.h - size.y) / 2));
      pages::waiting_label();
      hotkeys_ = forward_input(input_, input, now).hotkeys;
      return;
    }
    const Rect image = image_rect(area, width, height, s_.receive.fit);
    image_shown_ = image;
    ImGui::SetCursorScreenPos(ImVec2(image.x, image.y));
    ImGui::InvisibleButton("##image", ImVec2(std::max(image.w, 1.0f), std::max(image.h, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The picture and the black bands beside it are opaque: drawn without blending, no pixel under
    // them is read.
    dl->AddCallback([](const ImDrawList*, const ImDrawCmd*) { glDisable(GL_BLEND); }, nullptr);
    const ImU32 black = rgb(0, 0, 0);
    if (image.y > area.y) dl->AddRectFilled(ImVec2(area.x, area.y), ImVec2(area.right(), image.y), black);
    if (image.bottom() < area.bottom())
      dl->AddRectFilled(ImVec2(area.x, image.bottom()), ImVec2(area.right(), area.bottom()), black);
    if (image.x > area.x) dl->AddRectFilled(ImVec2(area.x, image.y), ImVec2(image.x, image.bottom()), black);
    if (image.right() < area.right())
      dl->AddRectFilled(ImVec2(image.right(), image.y), ImVec2(area.right(), image.bottom()), black);
    dl->AddImage(texture_id(), ImVec2(image.x, image.y),
                 ImVec2(image.right(), image.bottom()));
    dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);

    input.hovered = hovered && !drag_.active;
    drawn_.hovered = input.hovered;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    if (hovered && ImGui::IsMousePosValid(&mouse)) input.pointer = remote_pointer(image, {mouse.x, mouse.y}, width, height);
    if (ime_ && input.focused) {
      const platform::ImeKeys keys = ime_->read();
      input.hangul = keys.hangul;
      input.hanja = keys.hanja;
    }
    ForwardedInput forwarded = forward_input(input_, input, now);
    hotkeys_ = forwarded.hotkeys;
    for (engine::ViewerMessage& m : forwarded.messages) send(std::move(m));
    if (forwarded.look_again) pacer_.ask_at(*forwarded.look_again);

    if (hovered) cursor_ = cursor_icon(shape);
    dot_wanted_.reset();
    const bool dot = shows_cursor_dot(input_, hovered, cursor, shape, width, height, now);
    if (dot && picture_.dot_direct()) {
      dot_wanted_ = cursor_dot_position(image, *cursor, width, height);
      drawn_.dot = true;
    } else if (dot) {
      const Vec2 dot = cursor_dot_position(image, *cursor, width, height);
      // The light grey is premultiplied (219 with alpha 180): drawn with the blending for that,
      // then the toolkit's own blending again for the ring.
      dl->AddCallback([](const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }, nullptr);
      dl->AddCircleFilled(im(dot), 4, rgb(219, 219, 219, 180));
      dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
      dl->AddCircle(im(dot), 5, rgb(0, 0, 0, 160), 0, 1.5f);
      drawn_.dot = true;
    }
  }

  void draw_remote_view(std::uint32_t width, std::uint32_t height, Clock::time_point now) {
    float decode_ms = 0, encode_ms = 0, rtt_ms = 0;
    {
      std::lock_guard lock(s_.shared.screen->mu);
      const engine::RemoteScreen& screen = s_.shared.screen->screen;
      decode_ms = screen.decode_ms;
      encode_ms = screen.encode_ms;
      rtt_ms = screen.rtt_ms;
    }
    if (watch_.tick_due(now)) {
      std::uint64_t frames = 0, bytes = 0, stats_received = 0;
      {
        std::lock_guard lock(s_.shared.screen->mu);
        frames = s_.shared.screen->screen.frames;
        bytes = s_.shared.screen->screen.bytes;
        stats_received = s_.shared.screen->screen.stats_received;
      }
      watch_.tick(now, frames, bytes, encode_ms, decode_ms, rtt_ms, width, height, stats_received);
    }
    const Rect win = window_rect();

    const std::vector<Notice> notices = watch_.notices(now, s_.shared.status->get());
    const bool pulsing = std::any_of(notices.begin(), notices.end(), [](const Notice& n) { return !n.steady; });
    watch_.pulse.step(now, pulsing);
    draw_notices(notices, win, now);
    if (pulsing) ask_frame_within(kPulseFrame);

    apply_hotkeys();

    if (auto toast = watch_.current_toast(now)) {
      ImGui::SetNextWindowPos(ImVec2(win.x + win.w / 2, win.bottom() - 24), ImGuiCond_Always, ImVec2(0.5f, 1));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(24, 24, 26, 230));
      ImGui::Begin("##toast", nullptr, kOverlayFlags | ImGuiWindowFlags_AlwaysAutoResize);
      if (*toast == kFirstHint) {
        if (auto logo = load_logo_texture()) {
          const float line = ImGui::GetTextLineHeight();
          ImGui::Image(*logo, ImVec2(line, line));
          ImGui::SameLine(0, 6);
        }
      }
      ImGui::TextColored(ImColor(rgb(235, 235, 235)), "%s", toast->c_str());
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar(3);
      ask_frame_within(milliseconds(250));
    }

    if (!button_hidden_) button_and_menus(win, now);
    else last_button_.reset();
    if (stats_shown_) stats_box(width, height, decode_ms, encode_ms, network_latency(rtt_ms, decode_ms));
  }

  void draw_notices(const std::vector<Notice>& notices, const Rect& win, Clock::time_point now) {
    Vec2 corner = first_notice_corner(win, last_button_);
    for (std::size_t i = 0; i < notices.size(); ++i) {
      const Notice& n = notices[i];
      const int alpha = n.steady ? 255 : std::max(watch_.pulse.alpha, 0);
      const std::uint32_t text = n.error ? 0xc33128 : 0x9b8b13;
      const ImU32 fill = n.error ? rgb(250, 202, 198, static_cast<std::uint8_t>(alpha))
                                 : rgb(250, 237, 151, static_cast<std::uint8_t>(alpha));
      ImGui::SetNextWindowPos(im(corner));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
      ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
      const std::string id = "##notice" + std::to_string(i);
      ImGui::Begin(id.c_str(), nullptr, kOverlayFlags | ImGuiWindowFlags_AlwaysAutoResize);
      pages::warning_line(text, n.title);
      const bool hovered = ImGui::IsWindowHovered();
      corner = {ImGui::GetWindowPos().x + ImGui::GetWindowSize().x + 15, corner.y};
      ImGui::End();
      ImGui::PopStyleColor();
      ImGui::PopStyleVar(3);
      if (hovered) {
        tooltip(n.body.c_str());
        if (n.network) watch_.keep_network_notice(now);
      }
    }
  }

  void tooltip(const char* text) {
    ImGui::SetTooltip("%s", text);
    tooltip_ = true;
  }

  void apply_hotkeys() {
    if (hotkeys_.toggle_menu) {
      button_hidden_ = false;
      menu_open_ = !menu_open_;
    }
    if (hotkeys_.toggle_full_screen) toggle_full_screen();
    if (hotkeys_.disconnect) session_ended_ = true;
    hotkeys_ = {};
  }

  void toggle_full_screen() {
    full_screen_ = !full_screen_;
    if (full_screen_) {
      glfwGetWindowPos(glfw_, &windowed_[0], &windowed_[1]);
      glfwGetWindowSize(glfw_, &windowed_[2], &windowed_[3]);
      if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(m))
          glfwSetWindowMonitor(glfw_, m, 0, 0, mode->width, mode->height, mode->refreshRate);
      }
    } else {
      glfwSetWindowMonitor(glfw_, nullptr, windowed_[0], windowed_[1], windowed_[2], windowed_[3], 0);
    }
    window_->ask_size();
    fitted_.reset();
  }

  void button_and_menus(const Rect& win, Clock::time_point now) {
    const Rect button = button_rect(win, fractions_);
    ImGui::SetNextWindowPos(ImVec2(button.x, button.y));
    ImGui::SetNextWindowSize(ImVec2(kButtonSize, kButtonSize));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleColor(ImGuiCol_Border, rgb(0, 0, 0, 40));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(255, 255, 255));
    ImGui::Begin("##menu_button", nullptr, kOverlayFlags | ImGuiWindowFlags_NoScrollbar);
    ImGui::SetCursorScreenPos(ImVec2(button.x, button.y));
    ImGui::InvisibleButton("##button", ImVec2(kButtonSize, kButtonSize));
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const bool pressed_on = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // Lit in the frame of the event that brought the pointer: inside the border, under the logo.
    if (hovered || drag_.active)
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(button.x + 1, button.y + 1),
                                                ImVec2(button.right() - 1, button.bottom() - 1), rgb(232, 232, 232), 5);
    if (auto logo = load_logo_texture())
      ImGui::GetWindowDrawList()->AddImage(*logo, ImVec2(button.x + 5, button.y + 5),
                                           ImVec2(button.right() - 5, button.bottom() - 5));
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    std::optional<Vec2> pointer;
    if (ImGui::IsMousePosValid(&mouse)) pointer = Vec2{mouse.x, mouse.y};
    const ButtonAction action = update_button(drag_, fractions_, win, button, pressed_on,
                                              ImGui::IsMouseDown(ImGuiMouseButton_Left), pointer, left_press_at_);
    if (action == ButtonAction::ToggleMenu) menu_open_ = !menu_open_;
    if (action == ButtonAction::SavePlace) {
      settings::ConfigLock lock;
      settings::Config config = settings::load_config(lock);
      config.overlay_button = stored_button_place(fractions_);
      settings::save_config(config);
    }
    if (drag_.active && drag_.moved) cursor_ = CursorIcon::Grabbing;
    else if (hovered) cursor_ = CursorIcon::PointingHand;
    // Not over the open menu, whose first row lies where the tooltip would show.
    if (hovered && !drag_.moved && !menu_open_) tooltip(kButtonTooltip);
    last_button_ = button_rect(win, fractions_);

    if (!menu_open_) {
      keys_open_ = resolution_open_ = false;
      return;
    }
    menu(win, *last_button_, now);
  }

  void menu(const Rect& win, const Rect& button, Clock::time_point now) {
    const MenuPlace place = menu_place(win, button);
    begin_menu_panel("##menu", place.corner, kMenuWidth);
    const ImU32 text = rgb(249, 250, 252);
    bool close = false;

    if (menu_row("##hide", Icon::Eye, "버튼 숨기기", "", text, false).clicked) {
      close = true;
      button_hidden_ = true;
      watch_.show_toast(kHiddenToast, now);
    }
    if (menu_row("##full", full_screen_ ? Icon::Restore : Icon::FullScreen, full_screen_ ? "창 모드" : "전체 화면",
                 "Ctrl+Shift+W", text, false)
            .clicked) {
      toggle_full_screen();
      close = true;
    }
    if (menu_row("##stats", Icon::Chart, stats_shown_ ? "통계 닫기" : "통계 보기", "", text, false).clicked) {
      stats_shown_ = !stats_shown_;
      close = true;
    }
    const RowResponse res = menu_row("##res", Icon::Monitor, "해상도 · " + resolution_text(requested_), "", text, true);
    if (res.hovered || res.clicked) {
      resolution_open_ = true;
      keys_open_ = false;
    }
    const RowResponse keys = menu_row("##keys", Icon::Keyboard, "키 보내기", "", text, true);
    if (keys.hovered || keys.clicked) {
      keys_open_ = true;
      resolution_open_ = false;
    }
    window_color_menu();
    ImGui::Dummy(ImVec2(0, 4));
    if (menu_row("##quit", Icon::Eject, "접속 해제", "Ctrl+Alt+`", rgb(238, 61, 49), false).clicked) {
      close = true;
      session_ended_ = true;
    }
    ImGui::Dummy(ImVec2(0, 4));
    {
      const ImVec2 pos = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(kMenuWidth, 9));
      ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + 10, pos.y + 4.5f), ImVec2(pos.x + kMenuWidth - 10, pos.y + 4.5f),
                                          rgb(58, 58, 58), 1);
    }
    ImGui::SetCursorPosX(12);
    ImGui::TextColored(ImColor(rgb(170, 170, 170)), "접속자");
    ImGui::SetCursorPosX(12);
    if (auto logo = load_logo_texture()) {
      ImGui::Image(*logo, ImVec2(16, 16));
      ImGui::SameLine(0, 6);
    }
    ImGui::TextColored(ImColor(text), "%s (나)", s_.viewer_name.c_str());
    ImGui::Dummy(ImVec2(0, 4));
    const Rect menu_rect = end_menu_panel();

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const Vec2 pointer{mouse.x, mouse.y};
    const bool valid = ImGui::IsMousePosValid(&mouse);
    std::optional<Rect> keys_rect, res_rect;
    if (keys_open_) keys_rect = send_keys_menu(win, menu_rect, place.to_the_left, keys.rect);
    if (resolution_open_) res_rect = resolution_menu(win, menu_rect, place.to_the_left, res.rect, now, close);

    // A sub-menu closes when the pointer is on the menu but neither on it nor on its row.
    if (valid && menu_rect.contains(pointer)) {
      if (keys_rect && !keys_rect->expanded(4).contains(pointer) && !keys.rect.expanded(2).contains(pointer))
        keys_open_ = false;
      if (res_rect && !res_rect->expanded(4).contains(pointer) && !res.rect.expanded(2).contains(pointer))
        resolution_open_ = false;
    }
    // A press elsewhere closes the menu.
    if (valid && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !menu_rect.contains(pointer) &&
        !button.contains(pointer) && !(res_rect && res_rect->contains(pointer)) && !keys_rect) {
      close = true;
    }
    if (close) {
      menu_open_ = false;
      keys_open_ = resolution_open_ = false;
    }
  }

  void window_color_menu() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 12, pos.y + 6));
    ImGui::TextColored(ImColor(rgb(170, 170, 170)), "창 색");
    ImGui::SameLine(0, 6);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (std::size_t i = 0; i < core::kWindowPalette.size(); ++i) {
      const std::uint32_t color = core::kWindowPalette[i];
      if (i > 0) ImGui::SameLine(0, 4);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const std::string id = "##color" + std::to_string(i);
      const bool chosen = ImGui::InvisibleButton(id.c_str(), ImVec2(16, 16));
      if (ImGui::IsItemHovered()) cursor_ = CursorIcon::PointingHand;
      dl->AddRectFilled(at, ImVec2(at.x + 16, at.y + 16), rgb(color), 3);
      if (color == window_color_)
        dl->AddRect(ImVec2(at.x - 2.5f, at.y - 2.5f), ImVec2(at.x + 18.5f, at.y + 18.5f), rgb(255, 255, 255), 4, 0, 2);
      if (chosen) {
        window_color_ = color;
        colors_applied_ = false;
        settings::set_window_color(s_.host_peer_id, color);
      }
    }
    ImGui::Dummy(ImVec2(0, 6));
  }

  Rect send_keys_menu(const Rect&, const Rect& menu, bool left, const Rect& row) {
    begin_menu_panel("##send_keys", send_keys_corner(menu, left, row.y), kSendKeysWidth);
    const ImU32 text = rgb(249, 250, 252);
    struct SendKey {
      const char* id;
      const char* label;
      std::uint16_t code;
    };
    for (const SendKey& k : {SendKey{"##hangul", "한/영", 21}, SendKey{"##hanja", "한자", 25},
                             SendKey{"##win", "Windows 키", 91}}) {
      if (menu_row(k.id, Icon::None, k.label, "", text, false).clicked) {
        send(engine::Key{k.code, true});
        send(engine::Key{k.code, false});
      }
    }
    return end_menu_panel();
  }

  Rect resolution_menu(const Rect& win, const Rect& menu, bool left, const Rect& row, Clock::time_point now, bool& close) {
    begin_menu_panel("##resolution", resolution_corner(win, menu, left, row.y), kResolutionWidth);
    const ImU32 text = rgb(249, 250, 252);
    std::optional<viewer::Resolution> chosen;
    const auto rows = resolution_rows(screen_.width, screen_.height, requested_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ResolutionRow& r = rows[i];
      const std::string id = "##size" + std::to_string(i);
      const RowResponse response = menu_row(id.c_str(), r.checked ? Icon::Check : Icon::None, r.label, r.aspect, text, false);
      if (i >= 2 && response.hovered) tooltip(kResolutionTooltip);
      if (response.clicked) chosen = r.size;
    }
    const Rect rect = end_menu_panel();
    if (chosen) {
      requested_ = *chosen;
      s_.shared.resolution->set(*chosen);
      send(engine::SetResolution{chosen->width, chosen->height});
      fitted_.reset();
      close = true;
      watch_.show_toast(kResolutionToast, now);
    }
    return rect;
  }

  void stats_box(std::uint32_t width, std::uint32_t height, float decode_ms, float encode_ms, float network_ms) {
    ImGui::SetNextWindowPos(ImVec2(8, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(0, 0, 0, 170));
    // Clicks and hovering pass through to what lies below (the menu button, the image).
    ImGui::Begin("##stats", nullptr, kOverlayFlags | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs);
    const ImColor color(rgb(230, 230, 230));
    ImGui::TextColored(color, "%s JPEG 타일 %ux%u · %.0f fps", s_.direct ? "직접 연결" : "서버 중계", width, height,
                       static_cast<double>(watch_.frame_rate));
    // Without a picture in the last second the encode and decode times are old: not shown as now.
    const bool pictures = watch_.frame_rate > 0;
    stats_grid(pictures ? std::optional(decode_ms) : std::nullopt, pictures ? std::optional(encode_ms) : std::nullopt,
               network_ms, watch_.bitrate, color);
    // In front of the menu button, which a click would otherwise raise over the figures (clicks pass
    // through the box to the button).
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    ask_frame_within(milliseconds(500));
  }

  static void stats_grid(std::optional<float> decode_ms, std::optional<float> encode_ms, float network_ms, float bitrate,
                         const ImColor& color) {
    const auto figure = [](std::optional<float> ms) { return ms ? engine::format_rate(*ms, false) : std::string("–"); };
    const std::pair<const char*, std::string> rows[] = {{"Decode", figure(decode_ms)},
                                                        {"Encode", figure(encode_ms)},
                                                        {"Network", engine::format_rate(network_ms, false)},
                                                        {"Bitrate", engine::format_rate(bitrate, true)}};
    float label_width = 0;
    for (const auto& row : rows) label_width = std::max(label_width, ImGui::CalcTextSize(row.first).x);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(16, 2));
    const float left = ImGui::GetCursorPosX();
    for (const auto& row : rows) {
      ImGui::TextColored(color, "%s", row.first);
      ImGui::SameLine(left + label_width + 16);
      ImGui::TextColored(color, "%s", row.second.c_str());
    }
    ImGui::PopStyleVar();
  }

  // The window closes: stop the connection thread, end the session, leave the summary and the
  // metrics file.
  void on_exit() {
    s_.shared.stop->store(true);
    send(engine::Quit{});
    if (auto line = summary_line(s_.host_name, watch_.stats)) settings::service_log(*line);
    // The metrics name this computer by the identity the settings keep.
    const settings::Config config = settings::load_or_create_config();
    ViewerMetrics m;
    m.attempt_id = s_.attempt_id;
    m.channel = config.update_channel;
    m.client_computer_name = platform::computer_name().value_or("");
    m.client_peer_id = config.peer_id;
    m.client_user_id = config.user_id;
    m.stats = watch_.stats;
    m.direct = s_.direct;
    m.duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s_.start).count());
    m.host_computer_name = s_.host_name;
    m.host_peer_id = s_.host_peer_id;
    if (auto written = write_metrics_file(metrics_json(m)); !written)
      settings::service_log(metrics_failure_line(written.error().message));
  }

  ViewerWindowSetup s_;
  std::unique_ptr<GuiWindow> window_;
  std::shared_ptr<GlfwRepainter> repainter_;
  GLFWwindow* glfw_;
  PointerIcons icons_;
  std::unique_ptr<platform::ImeKeyReader> ime_;
  platform::ScreenMetrics screen_;

  FramePacer pacer_{refresh_period(glfw_)};
  bool host_news_ = false;  // the session asked for a frame that the loop has not weighed yet
  // What the last frame showed of the host's messages.
  struct Drawn {
    std::uint64_t frames = 0;
    std::uint32_t width = 0, height = 0;
    std::optional<engine::RemoteCursor> cursor;
    std::uint8_t shape = 0;
    bool dot = false;
    bool hovered = false;
  } drawn_;
  std::optional<std::string> shown_status_;
  ClipboardPacer clipboard_{kClipboardSpacing};

  // Input from the window's callbacks, in the order it came: for the host (events_) and the
  // toolkit's buttons (mouse_queue_, the same buttons as in events_); and the events the frame
  // being built took.
  std::deque<FrameEvent> events_;
  std::deque<InputEvent> mouse_queue_;
  std::vector<FrameEvent> frame_events_;
  std::set<int> modifier_keys_;
  std::set<int> swallowed_;
  bool any_input_ = false;
  CursorIcon cursor_ = CursorIcon::Arrow;

  InputState input_;
  Hotkeys hotkeys_;
  SessionWatch watch_;

  FramePainter painter_{*window_};
  // The picture, with the road past OpenGL for its tiles only beside a painter that keeps its back
  // buffer (a swap would put the back buffer's older picture over what went past it).
  RemotePicture picture_{*s_.shared.screen, std::make_unique<RemoteTexture>(), open_window_picture(),
                         [this](const std::string& why) { give_up_window_picture(why); }};
  std::optional<Rect> image_shown_;  // where the last frame showed the picture (points)
  std::optional<Vec2> dot_wanted_;      // where the host pointer's dot goes past OpenGL (points)
  bool uncovered_ = false;           // the window lost its picture on the screen
  std::pair<int, int> framed_size_;  // the framebuffer's size the last frame was built for
  std::optional<viewer::Resolution> fitted_;
  std::string shown_title_;
  bool colors_applied_ = false;
  bool color_accepted_ = false;
  bool session_ended_ = false;
  bool full_screen_;
  int windowed_[4] = {0, 0, 640, 480};

  bool menu_open_;
  bool resolution_open_;
  bool keys_open_ = false;
  bool button_hidden_ = false;
  bool stats_shown_ = false;
  bool tooltip_ = false;                // this frame shows a tooltip
  std::array<bool, 6> shown_panels_{};  // the panels (and the tooltip) the last frame drew
  int settle_frames_ = 0;
  Vec2 fractions_;
  ButtonDrag drag_;
  // The pointer's last place the window was told of, and its place at the last primary press (points).
  std::optional<Vec2> last_cursor_;
  std::optional<Vec2> left_press_at_;
  std::optional<Rect> last_button_;
  viewer::Resolution requested_;
  std::uint32_t window_color_;
};

}  // namespace

core::Status run_viewer_window(ViewerWindowSetup setup) {
  GuiWindowOptions options;
  options.app_name = "Quillmere Viewer";
  options.title = "Quillmere — " + setup.host_name;
  options.position = std::pair{setup.placement.x, setup.placement.y};
  options.width = setup.placement.width;
  options.height = setup.placement.height;
  options.min_size = std::pair{640.0f, 480.0f};
  options.full_screen = setup.receive.full_screen;
  options.resizable = setup.receive.resizable;
  auto window = GuiWindow::open(options);
  QM_TRY(window);
  // Marks the window with its node, so that a second start of this node finds this window only.
  if (auto desktop = platform::open_desktop_windows(); desktop.ok())
    (void)(*desktop)->set_node_id(native_window_id((*window)->native()), setup.host_peer_id);

  std::vector<std::string> texts = window_texts();
  texts.push_back(setup.host_name);
  texts.push_back(setup.viewer_name);
  install_fonts((*window)->pixels_per_point(), texts);

  const std::shared_ptr<viewer::ContextSlot> context = setup.shared.context;
  auto repainter = std::make_shared<GlfwRepainter>();
  context->set(repainter);
  {
    ViewerApp app(std::move(setup), std::move(window).value(), repainter);
    app.run();
    // No repaint may reach GLFW once it has ended.
    context->clear();
  }
  return {};
}

core::Status run_failure_window(const std::string& host_name, const std::string& error_text) {
  GuiWindowOptions options;
  options.app_name = "Quillmere";
  options.title = "Quillmere";
  options.width = 520;
  options.height = 220;
  auto window = GuiWindow::open(options);
  QM_TRY(window);
  GuiWindow& w = **window;
  const std::string heading = "'" + host_name + "' 에 연결하지 못했습니다";
  // Drawn on every event and at least once a second: what is drawn into a window that is still
  // being mapped can be lost, and the toolkit shows a new panel only from its second frame on.
  while (!glfwWindowShouldClose(w.native())) {
    glfwWaitEventsTimeout(1.0);
    install_fonts(w.pixels_per_point(), {heading, error_text});
    w.begin_frame();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("##failure", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::Dummy(ImVec2(0, 24));
    ImGui::PushFont(heading_font());
    ImGui::TextUnformatted(heading.c_str());
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(error_text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::End();
    w.end_frame(kViewerClearColor);
  }
  return {};
}

}  // namespace ui
