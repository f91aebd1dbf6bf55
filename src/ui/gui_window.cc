#include "ui/gui_window.h"

#include "ui/gl_calls.h"  // the GL header with the calls past 1.1
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <png.h>

// The TrueType rasteriser that the GUI toolkit ships, for the symbols its 16-bit characters cannot
// reach (the toolkit keeps its own copy private).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "ui/window_fit.h"
#include "settings/log.h"

extern const unsigned char qm_program_icon_png[];
extern const std::size_t qm_program_icon_png_size;

namespace ui {
namespace {

std::string_view font_file(const char* path);

// The first of `candidates` that can be read; when that is not the first, the log says which one
// was missing and what stands in (nothing: the toolkit's own font).
std::string first_font(const char* role, const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    const std::string path = core::path_utf8(candidate);
    if (font_file(path.c_str()).empty()) continue;
    if (&candidate != &candidates.front())
      settings::service_log("[ui] " + std::string(role) + " 글꼴 " + core::path_utf8(candidates.front()) +
                            "이(가) 없어 " + path + "을(를) 씁니다");
    return path;
  }
  settings::service_log("[ui] " + std::string(role) + " 글꼴 " + core::path_utf8(candidates.front()) +
                        "이(가) 없어 기본 글꼴을 씁니다");
  return core::path_utf8(candidates.front());
}

}  // namespace

const FontFiles& font_files() {
  static const FontFiles files = [] {
    namespace fs = std::filesystem;
    FontFiles f;
#ifdef _WIN32
    // The system's own font folder: Malgun Gothic for Hangul, Segoe UI Symbol and Emoji for the
    // symbols; Korean fonts a user may have installed after them.
    const fs::path fonts = platform::system_root_dir().value_or(fs::path("C:\\Windows")) / "Fonts";
    f.hangul = first_font("한글", {fonts / "malgun.ttf", fonts / "NanumGothic.ttf", fonts / "gulim.ttc"});
    f.hangul_bold = first_font("한글 굵은", {fonts / "malgunbd.ttf", fonts / "NanumGothicBold.ttf", core::utf8_path(f.hangul)});
    f.symbols = first_font("기호", {fonts / "seguisym.ttf", fonts / "seguiemj.ttf", fonts / "Symbola.ttf",
                                    fonts / "Symbola_hint.ttf"});
#else
    const fs::path fonts = "/usr/share/fonts/truetype";
    f.hangul = first_font("한글", {fonts / "nanum" / "NanumGothic.ttf"});
    f.hangul_bold = first_font("한글 굵은", {fonts / "nanum" / "NanumGothicBold.ttf", core::utf8_path(f.hangul)});
    f.symbols = first_font("기호", {fonts / "ancient-scripts" / "Symbola_hint.ttf"});
#endif
    return f;
  }();
  return files;
}

namespace {

const char* hangul_font() { return font_files().hangul.c_str(); }
const char* hangul_bold_font() { return font_files().hangul_bold.c_str(); }
const char* symbol_font() { return font_files().symbols.c_str(); }

// The symbols drawn from Symbola where the Korean font has none: ℹ ⌨ ⏏ ▶ ◀ ○ ● ☰ ⚙ ⚠ ⛔ ⛶ ✔ ⟳ and
// the replacement character (single code points or inclusive pairs).
constexpr ImWchar kSymbolRanges[] = {0x2139, 0x2139, 0x2328, 0x2328, 0x23CF, 0x23CF, 0x25B6, 0x25B6, 0x25C0, 0x25C0,
                                     0x25CB, 0x25CB, 0x25CF, 0x25CF, 0x2630, 0x2630, 0x2699, 0x2699, 0x26A0, 0x26A0,
                                     0x26D4, 0x26D4, 0x26F6, 0x26F6, 0x2714, 0x2714, 0x27F3, 0x27F3, 0xFFFD, 0xFFFD,
                                     0};

// Korean with the punctuation the texts use (· × — … ─).
constexpr ImWchar kBodyRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x3000, 0x30FF,
                                   0x3131, 0x3163, 0xAC00, 0xD7A3, 0xFFFD, 0xFFFD, 0};

struct BakedFont {
  float size = 0;
  ImFont* font = nullptr;
};

struct InstalledFonts {
  ImGuiContext* context = nullptr;
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  std::vector<BakedFont> regular;  // the body included
  std::vector<BakedFont> bold;
  ImVector<ImWchar> text_ranges;  // must outlive the atlas build
  // What a rebuild needs: the scale, the plan (with the sizes asked for since), the window's own
  // texts and the characters of outside texts met at sizes besides the body.
  float ppp = 1;
  FontPlan plan;
  std::vector<std::string> texts;
  std::u32string wanted;
  bool stale = false;  // something is wanted that the atlas does not hold yet
  std::size_t added_sizes = 0;

  InstalledFonts() = default;
  InstalledFonts(const InstalledFonts& other) { *this = other; }
  InstalledFonts& operator=(const InstalledFonts& other) {
    if (this == &other) return *this;
    context = other.context;
    body = other.body;
    heading = other.heading;
    regular = other.regular;
    bold = other.bold;
    ppp = other.ppp;
    plan = other.plan;
    texts = other.texts;
    wanted = other.wanted;
    stale = other.stale;
    added_sizes = other.added_sizes;
    // ImVector copies with memcpy even when the source is empty, whose data is a null pointer
    // (undefined behaviour): an empty one is only cleared.
    text_ranges.clear();
    if (!other.text_ranges.empty()) text_ranges = other.text_ranges;
    return *this;
  }
};
InstalledFonts& installed() {
  static InstalledFonts fonts;
  return fonts;
}

// The fonts of the current context; none when another context installed them (or none did).
const InstalledFonts* current() {
  const InstalledFonts& f = installed();
  return f.context != nullptr && f.context == ImGui::GetCurrentContext() ? &f : nullptr;
}

ImFont* nearest(const std::vector<BakedFont>& fonts, float size) {
  const BakedFont* best = nullptr;
  for (const BakedFont& f : fonts)
    if (best == nullptr || std::abs(f.size - size) < std::abs(best->size - size)) best = &f;
  return best ? best->font : nullptr;
}

std::string error_text(const char* fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description ? description : fallback;
}

// A font file's bytes, mapped once for the process: every size baked from it and the symbol
// pictures share them (the atlas does not own them). Empty when it cannot be read.
std::string_view font_file(const char* path) {
  static std::mutex lock;
  static std::map<std::string, std::string_view> files;
  std::lock_guard<std::mutex> hold(lock);
  auto it = files.find(path);
  if (it == files.end()) it = files.emplace(path, platform::map_file_for_process(path)).first;
  return it->second;
}

bool readable(const char* path) { return !font_file(path).empty(); }

}  // namespace

float primary_monitor_scale() {
  float sx = 1, sy = 1;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor) glfwGetMonitorContentScale(monitor, &sx, &sy);
  return sx >= 1 && std::isfinite(sx) ? sx : 1;
}

void scale_frame_to_points(float ppp) {
  if (!(ppp > 0) || ppp == 1) return;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / ppp, io.DisplaySize.y / ppp);
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / ppp, io.MousePos.y / ppp);
}

namespace {
GuiWindow* g_open_window = nullptr;  // the one open window (GUI thread)
int to_pixels(float points, float ppp) { return static_cast<int>(std::lround(points * ppp)); }
}  // namespace

core::Result<std::unique_ptr<GuiWindow>> GuiWindow::open(const GuiWindowOptions& o) {
  if (!glfwInit()) return core::io_error(error_text("the window system is not available"));
  std::unique_ptr<GuiWindow> w(new GuiWindow());
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  w->ppp_ = primary_monitor_scale();
  w->min_size_ = o.min_size;
  auto px = [&](float points) { return to_pixels(points, w->ppp_); };
  std::future<std::shared_ptr<BakedFonts>> baking;
  if (o.bake_fonts) baking = std::async(std::launch::async, o.bake_fonts, w->ppp_);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_name.c_str());
  w->window_ = glfwCreateWindow(px(o.width), px(o.height), o.title.c_str(), nullptr, nullptr);
  if (w->window_ == nullptr) {
    std::string why = error_text("the window could not be created");
    if (baking.valid()) baking.wait();
    glfwTerminate();
    return core::io_error(why);
  }
  g_open_window = w.get();
  w->apply_min_size();
  glfwSetWindowContentScaleCallback(w->window_, &GuiWindow::on_content_scale);
  platform::TrayPicture icon = program_icon();
  if (!icon.rgba.empty()) {
    GLFWimage image{icon.width, icon.height, icon.rgba.data()};
    glfwSetWindowIcon(w->window_, 1, &image);
  }
  if (o.position) glfwSetWindowPos(w->window_, px(o.position->first), px(o.position->second));
  if (!o.full_screen) w->fit_in_work_area(monitor);
  glfwMakeContextCurrent(w->window_);
  glfwSwapInterval(1);
  if (o.before_toolkit) o.before_toolkit(w->window_);

  IMGUI_CHECKVERSION();
  if (baking.valid()) w->fonts_ = baking.get();
  ImGui::CreateContext(w->fonts_ ? baked_atlas(*w->fonts_) : nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  if (o.own_pointer_icons) io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  ImGui::StyleColorsDark();
  ImGui_ImplGlfw_InitForOpenGL(w->window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  if (o.visible) {
    glfwShowWindow(w->window_);
    glfwFocusWindow(w->window_);
  }
  if (o.full_screen && monitor) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor))
      glfwSetWindowMonitor(w->window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
  }
  w->start_record();
  return w;
}

void GuiWindow::fit_in_work_area(GLFWmonitor* monitor) {
  if (!monitor) return;
  PixelRect work, inner;
  glfwGetMonitorWorkarea(monitor, &work.x, &work.y, &work.width, &work.height);
  FrameEdges frame;
  glfwGetWindowFrameSize(window_, &frame.left, &frame.top, &frame.right, &frame.bottom);
  glfwGetWindowPos(window_, &inner.x, &inner.y);
  glfwGetWindowSize(window_, &inner.width, &inner.height);
  const PixelRect fitted = ui::fit_in_work_area(inner, frame, work);
  if (fitted.width != inner.width || fitted.height != inner.height) {
    // The smallest size may not hold the window in the area any more than the largest.
    if (min_size_)
      glfwSetWindowSizeLimits(window_, std::min(to_pixels(min_size_->first, ppp_), fitted.width),
                              std::min(to_pixels(min_size_->second, ppp_), fitted.height), GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetWindowSize(window_, fitted.width, fitted.height);
  }
  if (fitted.x != inner.x || fitted.y != inner.y) glfwSetWindowPos(window_, fitted.x, fitted.y);
}

void GuiWindow::apply_min_size() {
  if (!min_size_) return;
  glfwSetWindowSizeLimits(window_, to_pixels(min_size_->first, ppp_), to_pixels(min_size_->second, ppp_),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void GuiWindow::on_content_scale(GLFWwindow* window, float x, float) {
  GuiWindow* w = g_open_window;
  if (w == nullptr || w->window_ != window) return;
  // Another monitor's scale: the same size in points, and the limits with it.
  int width = 0, height = 0;
  glfwGetWindowSize(window, &width, &height);
  const float from = w->ppp_;
  w->ppp_ = x >= 1 && std::isfinite(x) ? x : 1.0f;
  w->apply_min_size();
  glfwSetWindowSize(window, to_pixels(static_cast<float>(width) / from, w->ppp_),
                    to_pixels(static_cast<float>(height) / from, w->ppp_));
  w->ask_size();
}

GuiWindow::~GuiWindow() {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  installed() = InstalledFonts{};
  for (GLFWcursor* icon : pointer_icons_)
    if (icon != nullptr) glfwDestroyCursor(icon);
  glfwDestroyWindow(window_);
  glfwTerminate();
  if (g_open_window == this) g_open_window = nullptr;
}

namespace {

// The open window, when `window` is its GLFW window.
GuiWindow* record_of(GLFWwindow* window) {
  GuiWindow* w = g_open_window;
  return w != nullptr && w->native() == window ? w : nullptr;
}

}  // namespace

struct GuiWindow::Chain {
  GLFWwindowsizefun size = nullptr;
  GLFWframebuffersizefun framebuffer_size = nullptr;
  GLFWwindowfocusfun focus = nullptr;
  GLFWcursorenterfun enter = nullptr;
  GLFWcursorposfun pointer = nullptr;

  // For a callback that keeps the record: calls the one it replaced (held in `previous`), and
  // returns the open window when `window` is its GLFW window.
  template <typename Callback, typename... Args>
  static GuiWindow* forward(Callback Chain::*previous, GLFWwindow* window, Args... args) {
    GuiWindow* w = record_of(window);
    if (w == nullptr) return nullptr;
    if (const Callback callback = w->chain_.get()->*previous) callback(window, args...);
    return w;
  }
};

namespace {

static_assert(ImGuiMouseCursor_COUNT == 9 && IM_ARRAYSIZE(ImGuiIO{}.MouseDown) == 5,
              "GuiWindow's record is sized for this toolkit's pointer icons and buttons");

// How often a frame asks the window system whether the window still exists, in seconds: a window
// that another X client destroyed may leave no other word of it.
constexpr double kSizeAskPeriod = 1.0;

}  // namespace

void GuiWindow::start_record() {
  chain_ = std::make_unique<Chain>();
  // The toolkit's callbacks are in place (and call those set before it): these replace them, and
  // each calls the one it replaced before it keeps its part of the record.
  chain_->size = glfwSetWindowSizeCallback(window_, [](GLFWwindow* window, int width, int height) {
    if (GuiWindow* w = Chain::forward(&Chain::size, window, width, height)) {
      w->width_ = width;
      w->height_ = height;
    }
  });
  chain_->framebuffer_size = glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* window, int width, int height) {
    if (GuiWindow* w = Chain::forward(&Chain::framebuffer_size, window, width, height)) {
      w->fb_width_ = width;
      w->fb_height_ = height;
    }
  });
  chain_->focus = glfwSetWindowFocusCallback(window_, [](GLFWwindow* window, int focused) {
    if (GuiWindow* w = Chain::forward(&Chain::focus, window, focused)) w->focused_ = focused != 0;
  });
  chain_->enter = glfwSetCursorEnterCallback(window_, [](GLFWwindow* window, int entered) {
    GuiWindow* w = Chain::forward(&Chain::enter, window, entered);
    if (w == nullptr) return;
    w->pointer_inside_ = entered != 0;
    // A focused window sees the pointer outside too, and no move reaches it there but while a
    // button is held: where it went is asked once, else the frames would see it where it last
    // moved inside.
    if (!entered) glfwGetCursorPos(window, &w->pointer_x_, &w->pointer_y_);
  });
  chain_->pointer = glfwSetCursorPosCallback(window_, [](GLFWwindow* window, double x, double y) {
    if (GuiWindow* w = Chain::forward(&Chain::pointer, window, x, y)) w->note_pointer(x, y);
  });
  // The toolkit's button callback is called from mouse_button(), which keeps the presses.
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* window, int button, int action, int mods) {
    if (GuiWindow* w = record_of(window)) w->mouse_button(button, action, mods);
  });
  ask_size();
  focused_ = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
  pointer_inside_ = glfwGetWindowAttrib(window_, GLFW_HOVERED) != 0;
  glfwGetCursorPos(window_, &pointer_x_, &pointer_y_);
  size_asked_at_ = glfwGetTime();
  watch_window_end(window_);
  close_with_helper(window_);
}

void GuiWindow::mouse_button(int button, int action, int mods) {
  if (action == GLFW_PRESS && button >= 0 && button < kMouseButtons) just_pressed_[button] = true;
  ImGui_ImplGlfw_MouseButtonCallback(window_, button, action, mods);
}

void GuiWindow::ask_size() {
  glfwGetWindowSize(window_, &width_, &height_);
  glfwGetFramebufferSize(window_, &fb_width_, &fb_height_);
}

void GuiWindow::note_pointer(double x, double y) {
  pointer_x_ = x;
  pointer_y_ = y;
}

void GuiWindow::new_toolkit_frame() {
  ImGuiIO& io = ImGui::GetIO();
  const double now = glfwGetTime();
  if (!ended_ && now - size_asked_at_ >= kSizeAskPeriod) {
    size_asked_at_ = now;
    const auto asked = asked_window_size(window_);
    ended_ = !asked || !(asked->first >= 0 && asked->second >= 0);
  }
  if (ended_ || window_ended(window_)) {
    // Drawing into a window that is gone can crash the OpenGL driver (Mesa's software one sizes
    // its buffers from a question about the window that fails).
    ended_ = true;
    width_ = height_ = fb_width_ = fb_height_ = 0;
    glfwSetWindowShouldClose(window_, GLFW_TRUE);
  }
  io.DisplaySize = ImVec2(static_cast<float>(width_), static_cast<float>(height_));
  if (width_ > 0 && height_ > 0)
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(fb_width_) / static_cast<float>(width_),
                                        static_cast<float>(fb_height_) / static_cast<float>(height_));
  io.DeltaTime = last_frame_time_ > 0 ? static_cast<float>(std::max(now - last_frame_time_, 1e-6)) : 1.0f / 60;
  last_frame_time_ = now;
  // GLFW keeps the buttons' state from the events it read: asking costs nothing.
  for (int i = 0; i < kMouseButtons; ++i) {
    io.MouseDown[i] = just_pressed_[i] || glfwGetMouseButton(window_, i) == GLFW_PRESS;
    just_pressed_[i] = false;
  }
  io.MousePos = focused_ || pointer_inside_
                    ? ImVec2(static_cast<float>(pointer_x_), static_cast<float>(pointer_y_))
                    : ImVec2(-FLT_MAX, -FLT_MAX);
  show_pointer_icon();
  // No gamepad: the toolkit's navigation inputs stay at rest.
  std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
}

void GuiWindow::show_pointer_icon() {
  const ImGuiIO& io = ImGui::GetIO();
  if ((io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) != 0 ||
      glfwGetInputMode(window_, GLFW_CURSOR) == GLFW_CURSOR_DISABLED)
    return;
  const ImGuiMouseCursor wanted = io.MouseDrawCursor ? ImGuiMouseCursor_None : ImGui::GetMouseCursor();
  // Each change is a request to the X server, and the window keeps its icon: set once per change.
  if (wanted == shown_icon_) return;
  shown_icon_ = wanted;
  if (wanted < 0 || wanted >= kPointerIcons) {
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    return;
  }
  GLFWcursor*& icon = pointer_icons_[wanted];
  if (icon == nullptr) {
    // X11 themes may lack a shape (GLFW then reports an error): the arrow stands in.
    static constexpr int kShapes[kPointerIcons] = {GLFW_ARROW_CURSOR, GLFW_IBEAM_CURSOR, GLFW_ARROW_CURSOR,
                                                   GLFW_VRESIZE_CURSOR, GLFW_HRESIZE_CURSOR, GLFW_ARROW_CURSOR,
                                                   GLFW_ARROW_CURSOR, GLFW_HAND_CURSOR, GLFW_ARROW_CURSOR};
    const GLFWerrorfun reporter = glfwSetErrorCallback(nullptr);
    icon = glfwCreateStandardCursor(kShapes[wanted]);
    glfwSetErrorCallback(reporter);
  }
  glfwSetCursor(window_, icon);
  glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
}

void GuiWindow::begin_frame(std::optional<std::pair<float, float>> pointer) {
  ImGui_ImplOpenGL3_NewFrame();
  new_toolkit_frame();
  ImGuiIO& io = ImGui::GetIO();
  scale_frame_to_points(ppp_);
  if (pointer) io.MousePos = ImVec2(pointer->first, pointer->second);
  ImGui::NewFrame();
}

void GuiWindow::end_frame(const float clear_rgba[4]) {
  ImGui::Render();
  if (ended_) return;
  glViewport(0, 0, fb_width_, fb_height_);
  glClearColor(clear_rgba[0], clear_rgba[1], clear_rgba[2], clear_rgba[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

namespace {

// Adds the plan's fonts to `atlas` and records them in `f` (all but the context). Touches no GUI
// context: it may run on any thread while none exists.
void add_fonts(ImFontAtlas& atlas, InstalledFonts& f, float ppp, const std::vector<std::string>& texts,
               const FontPlan& plan) {
  // The atlas grows only as high as its glyphs need.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  if (!readable(hangul_font())) {
    ImFont* fallback = atlas.AddFontDefault();
    f.body = f.heading = fallback;
    f.regular.push_back({plan.body, fallback});
    return;
  }
  f.ppp = ppp;
  f.plan = plan;
  f.texts = texts;
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(atlas.GetGlyphRangesDefault());
  for (const std::string& text : texts) builder.AddText(text.c_str());
  for (char32_t c : f.wanted) builder.AddChar(static_cast<ImWchar>(c));
  f.text_ranges.clear();  // the builder appends
  builder.BuildRanges(&f.text_ranges);
  const bool symbols = readable(symbol_font());
  const char* bold_file = readable(hangul_bold_font()) ? hangul_bold_font() : hangul_font();
  // The toolkit copies font data it does not own at every size: it is given the shared bytes as
  // its own, so that nothing is copied, and then told that it does not own them, so that it never
  // frees them.
  auto add_shared = [&](const char* file, ImFontConfig& config, float size, const ImWchar* ranges) {
    const std::string_view bytes = font_file(file);
    config.FontDataOwnedByAtlas = true;
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()),
                                                  size * ppp, &config, ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
  };
  auto add = [&](const char* file, float size, const ImWchar* ranges, int oversample) {
    ImFontConfig config;
    config.OversampleH = oversample;
    config.PixelSnapH = oversample == 1;
    std::snprintf(config.Name, sizeof config.Name, "hangul");
    ImFont* font = add_shared(file, config, size, ranges);
    if (symbols) {
      ImFontConfig merge;
      merge.MergeMode = true;
      add_shared(symbol_font(), merge, size, kSymbolRanges);
    }
    return font;
  };
  // The body font comes first: it is the default one, and it carries all of Korean, for texts
  // that come from outside (status lines, errors, host names).
  f.body = add(hangul_font(), plan.body, kBodyRanges, plan.body_oversample);
  f.regular.push_back({plan.body, f.body});
  for (float size : plan.sizes)
    if (size != plan.body) f.regular.push_back({size, add(hangul_font(), size, f.text_ranges.Data, 3)});
  for (float size : plan.bold_sizes) f.bold.push_back({size, add(bold_file, size, f.text_ranges.Data, 3)});
  f.heading = nearest(f.bold, plan.heading);
  if (f.heading == nullptr) f.heading = f.body;
}

}  // namespace

struct BakedFonts {
  ImFontAtlas atlas;
  InstalledFonts record;
  float ppp = 1;
};

std::shared_ptr<BakedFonts> bake_fonts(float ppp, const std::vector<std::string>& texts, const FontPlan& plan) {
  auto baked = std::make_shared<BakedFonts>();
  baked->ppp = ppp >= 1 ? ppp : 1;
  add_fonts(baked->atlas, baked->record, baked->ppp, texts, plan);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  baked->atlas.GetTexDataAsRGBA32(&pixels, &width, &height);  // rasterises, and makes the texture data
  return baked;
}

ImFontAtlas* baked_atlas(BakedFonts& fonts) { return &fonts.atlas; }

void install_fonts(const BakedFonts& fonts) {
  InstalledFonts& f = installed();
  f = fonts.record;
  f.context = ImGui::GetCurrentContext();
  ImGuiIO& io = ImGui::GetIO();
  io.FontGlobalScale = 1 / fonts.ppp;
  io.FontDefault = f.body;
}

void install_fonts(float ppp, const std::vector<std::string>& texts, const FontPlan& plan) {
  InstalledFonts& f = installed();
  if (f.context == ImGui::GetCurrentContext()) return;
  f = InstalledFonts{};
  f.context = ImGui::GetCurrentContext();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  if (!(ppp >= 1)) ppp = 1;
  io.FontGlobalScale = 1 / ppp;
  add_fonts(*io.Fonts, f, ppp, texts, plan);
  io.FontDefault = f.body;
}

ImFont* font_at(float size) {
  ImFont* font = current() ? nearest(current()->regular, size) : nullptr;
  return font ? font : ImGui::GetFont();
}

ImFont* bold_font_at(float size) {
  ImFont* font = current() ? nearest(current()->bold, size) : nullptr;
  return font ? font : heading_font();
}

ImFont* heading_font() { return current() && current()->heading ? current()->heading : ImGui::GetFont(); }

ImFont* body_font() { return current() && current()->body ? current()->body : ImGui::GetIO().Fonts->Fonts[0]; }

namespace {

// Characters that are drawn without a glyph of their own (line breaks and other controls) or
// cannot be drawn at all (beyond the toolkit's 16 bits).
bool drawn_as_glyph(char32_t c) { return c >= 0x20 && c <= 0xFFFF; }

// At most this many sizes are added to the plan after the start, so that texts asked for at
// sizes of their own cannot grow the atlas without end.
constexpr std::size_t kMostAddedSizes = 8;

// Notes what a text at `size` needs that `baked` (the font prepared at that size, if any) lacks:
// the characters that the body font has, and the size itself. The next rebuild_fonts adds them.
void want(InstalledFonts& f, float size, bool bold, const ImFont* baked, std::string_view text) {
  if (f.body == nullptr) return;
  bool any = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::next_char(text, pos);
    if (!drawn_as_glyph(c) || f.body->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) continue;
    if (baked != nullptr && baked->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
    if (f.wanted.find(c) != std::u32string::npos) continue;
    f.wanted.push_back(c);
    any = true;
  }
  if (baked == nullptr && size >= 6 && size <= 72) {
    std::vector<float>& sizes = bold ? f.plan.bold_sizes : f.plan.sizes;
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end() && f.added_sizes < kMostAddedSizes) {
      sizes.push_back(size);
      ++f.added_sizes;
      any = true;
    }
  }
  f.stale = f.stale || any;
}

// True when `text` holds a character that `body` has a glyph for and `font` has none (a line
// break and other controls need none).
bool lacks(const ImFont* font, const ImFont* body, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::next_char(text, pos);
    if (!drawn_as_glyph(c)) continue;
    const auto w = static_cast<ImWchar>(c);
    if (font->FindGlyphNoFallback(w) == nullptr && body->FindGlyphNoFallback(w) != nullptr) return true;
  }
  return false;
}

}  // namespace

ImFont* font_for(float size, bool bold, std::string_view text) {
  ImFont* baked = bold ? bold_font_at(size) : font_at(size);
  const bool sized = baked != nullptr && std::abs(baked->FontSize * ImGui::GetIO().FontGlobalScale - size) < 0.01f;
  // A character that no font has (beyond the toolkit's 16 bits, or outside the Korean font) is
  // drawn as the fallback mark by the font of the size as well as by the body font.
  ImFont* body = body_font();
  if (sized && !lacks(baked, body, text)) return baked;
  // Drawn with the body font scaled this once; the next frame has a font of its own for it.
  if (current() != nullptr) want(installed(), size, bold, sized ? baked : nullptr, text);
  return body;
}

bool fonts_stale() { return current() != nullptr && current()->stale; }

bool rebuild_fonts() {
  if (!fonts_stale()) return false;
  InstalledFonts& f = installed();
  const float ppp = f.ppp;
  const FontPlan plan = f.plan;
  const std::vector<std::string> texts = f.texts;
  f.regular.clear();
  f.bold.clear();
  f.body = f.heading = nullptr;
  f.stale = false;
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  add_fonts(*io.Fonts, f, ppp, texts, plan);
  io.FontDefault = f.body;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  return true;
}

std::optional<void*> load_logo_texture() {
  static std::optional<void*> logo;
  static bool tried = false;
  if (tried) return logo;
  tried = true;
  platform::TrayPicture icon = program_icon();
  if (icon.rgba.empty()) return logo;
  const GLuint texture = new_linear_texture();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, icon.width, icon.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, icon.rgba.data());
  logo = reinterpret_cast<void*>(static_cast<std::intptr_t>(texture));
  return logo;
}

unsigned new_linear_texture() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

platform::TrayPicture program_icon() {
  platform::TrayPicture icon;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, qm_program_icon_png, qm_program_icon_png_size)) return icon;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return icon;
  }
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba = std::move(rgba);
  return icon;
}

}  // namespace ui

namespace ui {

platform::RgbaPicture symbol_picture(char32_t code_point, int pixels) {
  platform::RgbaPicture out;
  const std::string_view file = font_file(symbol_font());
  const auto* font_bytes = reinterpret_cast<const unsigned char*>(file.data());
  if (file.empty() || pixels <= 0) return out;
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, font_bytes, stbtt_GetFontOffsetForIndex(font_bytes, 0))) return out;
  const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(code_point));
  if (glyph == 0) return out;
  // The glyph's box fitted into the square with a small margin, keeping its proportions.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1);
  const float box = static_cast<float>(std::max(x1 - x0, y1 - y0));
  if (box <= 0) return out;
  const float scale = static_cast<float>(pixels) * 0.92f / box;
  int w = 0, h = 0, xoff = 0, yoff = 0;
  unsigned char* coverage = stbtt_GetGlyphBitmap(&info, scale, scale, glyph, &w, &h, &xoff, &yoff);
  if (coverage == nullptr) return out;
  out.width = out.height = pixels;
  out.rgba.assign(static_cast<std::size_t>(pixels) * static_cast<std::size_t>(pixels) * 4, 0);
  const int left = (pixels - w) / 2, top = (pixels - h) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int px = left + x, py = top + y;
      if (px < 0 || py < 0 || px >= pixels || py >= pixels) continue;
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(py) * static_cast<std::size_t>(pixels) + static_cast<std::size_t>(px)) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = coverage[y * w + x];
    }
  }
  stbtt_FreeBitmap(coverage, nullptr);
  return out;
}

}  // namespace ui
