// The pieces every window of the program shares on top of GLFW, Dear ImGui and OpenGL 3: opening
// a native window with its GUI context, the frame's begin and end, the fonts and the logo texture.
// GLFW runs on the main thread only; every function here is called on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/tray_shell.h"
#include "platform/window_picture.h"

struct GLFWcursor;
struct GLFWwindow;
struct GLFWmonitor;
struct ImFont;
struct ImFontAtlas;

namespace ui {

struct BakedFonts;

struct GuiWindowOptions {
  std::string app_name;  // the window's class (WM_CLASS)
  std::string title;
  std::optional<std::pair<float, float>> position;  // inner top-left, in points
  float width = 800;                                 // inner size, in points
  float height = 600;
  std::optional<std::pair<float, float>> min_size;   // in points
  bool full_screen = false;
  bool resizable = true;
  bool visible = true;
  // The window sets the pointer's icon itself (the remote cursor over the remote image) instead of
  // the toolkit (the text beam over a text field).
  bool own_pointer_icons = true;
  // Fonts baked ahead for the window's pixels per point, on a thread of their own while the window
  // opens; the GUI context is made on their atlas. None: the toolkit's own until fonts are installed.
  std::function<std::shared_ptr<BakedFonts>(float pixels_per_point)> bake_fonts;
  // Called with the new window before the toolkit installs its callbacks, which then call the ones
  // set here after their own.
  std::function<void(GLFWwindow*)> before_toolkit;
};

// One native window with its own GUI context, current on this thread; one at a time in a process.
// Moved to a monitor of another scale, it keeps its size in points and lays out for the new scale.
// Its end shuts the GUI down and ends GLFW.
class GuiWindow {
 public:
  // Fails with GLFW's description when no window can be opened (no display, no OpenGL 3).
  static core::Result<std::unique_ptr<GuiWindow>> open(const GuiWindowOptions& options);
  ~GuiWindow();
  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  GLFWwindow* native() const { return window_; }
  // Pixels per point of the monitor the window is on (at least 1 when unknown).
  float pixels_per_point() const { return ppp_; }
  // The fonts baked for it (GuiWindowOptions::bake_fonts), which outlive its GUI context.
  const std::shared_ptr<BakedFonts>& baked_fonts() const { return fonts_; }
  // Starts a GUI frame: the window's size and the pointer in points. `pointer` (points), when
  // given, is where the frame sees the pointer instead of its latest place: where the button that
  // the frame takes was pressed or released.
  // The frame is built from what the window system told through its callbacks (the record below),
  // without asking it anything: on X11 every question is a round trip to the server. A window that
  // another program destroyed (seen in its events, or when its size is asked, about once a second)
  // counts as closed (glfwWindowShouldClose): its last frame has no size, and nothing is drawn
  // into it any more.
  void begin_frame(std::optional<std::pair<float, float>> pointer = std::nullopt);
  // Draws the frame over the clear colour (straight RGBA 0..1) and shows it.
  void end_frame(const float clear_rgba[4]);

  // The record, as the events read so far left it: the framebuffer's size in pixels, and whether
  // the window has the keyboard focus.
  std::pair<int, int> framebuffer_size() const { return {fb_width_, fb_height_}; }
  bool focused() const { return focused_; }
  // A mouse button's press or release for the toolkit (GLFW's action and modifiers), from a window
  // that takes the buttons from GLFW itself and hands them on a frame's worth at a time. A press
  // counts as held in the next frame even when its release came first, so that a click shorter
  // than a frame is still a click. (The callback open() installs goes this way too.)
  void mouse_button(int button, int action, int mods);
  // The pointer at (x, y), window pixels, for a window that replaced the cursor-position callback
  // that open() installs with one of its own: that one calls this.
  void note_pointer(double x, double y);
  // After the program changed the window's size itself (glfwSetWindowSize, glfwSetWindowMonitor):
  // the record takes the size the window system has now, asked once, so that the next frame is
  // laid out for it where the system applied it at once, rather than one frame later, when its
  // events come.
  void ask_size();

 private:
  GuiWindow() = default;
  static void on_content_scale(GLFWwindow* window, float x, float y);
  void apply_min_size();
  // Shrinks and moves the new window where needed so that it lies in the monitor's work area.
  void fit_in_work_area(GLFWmonitor* monitor);
  // After the toolkit's own callbacks: those that keep the record, each calling the one it
  // replaced; and the record's first values, asked once, as the window opened.
  void start_record();
  // What ImGui_ImplGlfw_NewFrame does, from the record.
  void new_toolkit_frame();
  // The window's pointer icon, when the toolkit wants another one than it shows.
  void show_pointer_icon();

  GLFWwindow* window_ = nullptr;
  float ppp_ = 1;
  std::optional<std::pair<float, float>> min_size_;
  std::shared_ptr<BakedFonts> fonts_;

  // The record (window pixels; the framebuffer's pixels may differ where the system scales).
  int width_ = 0, height_ = 0, fb_width_ = 0, fb_height_ = 0;
  bool focused_ = false;
  bool pointer_inside_ = false;
  double pointer_x_ = 0, pointer_y_ = 0;
  static constexpr int kMouseButtons = 5;  // the toolkit's (ImGuiMouseButton_COUNT)
  bool just_pressed_[kMouseButtons] = {};
  double last_frame_time_ = 0;  // glfwGetTime() of the last frame; 0 before the first
  double size_asked_at_ = 0;    // glfwGetTime() when the window's size was last asked
  // The pointer icons the window sets where the toolkit chooses them, made when first wanted; and
  // the one it set last (-2: none yet).
  static constexpr int kPointerIcons = 9;  // the toolkit's (ImGuiMouseCursor_COUNT)
  GLFWcursor* pointer_icons_[kPointerIcons] = {};
  int shown_icon_ = -2;
  bool ended_ = false;  // another program destroyed the window: nothing is drawn into it any more
  struct Chain;  // the callbacks the record's callbacks replaced
  std::unique_ptr<Chain> chain_;
};

// The X11 window of a GLFW window.
std::uint64_t native_window_id(GLFWwindow* window);

// The window's size in pixels as the window system has it now, asked of it (on X11 a round trip);
// none when there is no such window any more (another X client destroyed it).
std::optional<std::pair<int, int>> asked_window_size(GLFWwindow* window);
// Whether another program destroyed the window, as far as the events read since watch_window_end()
// tell (on X11 its DestroyNotify, which GLFW drops): asks nothing. One window at a time.
void watch_window_end(GLFWwindow* window);
bool window_ended(GLFWwindow* window);
// Windows: a request to close GLFW's hidden helper window (taskkill without /f asks every
// top-level window of the process) closes this window instead of destroying the helper. One
// window at a time. X11: nothing (the helper there is no window that anyone asks to close).
void close_with_helper(GLFWwindow* window);
// Windows: calls `ending` on the GUI thread when the system ends the user's session (sign-out,
// shut-down: WM_ENDSESSION to the window or its helper), before the window answers, since the
// system may end the process as soon as every window has; an empty function stops that. Needs
// close_with_helper on the window first. One window at a time. X11: nothing.
void on_session_end(GLFWwindow* window, std::function<void()> ending);

// Puts a rectangle of the window's back buffer on the screen without a swap (x and y counted from
// the bottom left, in pixels), so the back buffer keeps the whole picture; empty where the system
// has no such copy (GLX_MESA_copy_sub_buffer on X11).
using SubBufferCopy = std::function<void(int x, int y, int width, int height)>;
SubBufferCopy sub_buffer_copy(GLFWwindow* window);

// The window's picture road past OpenGL (platform/window_picture.h), or the reason there is none.
core::Result<std::unique_ptr<platform::WindowPicture>> window_picture(GLFWwindow* window);

// The font files the windows draw with, each the first of the platform's own that can be read: on
// Windows from the system's font folder (Malgun Gothic, Segoe UI Symbol or Emoji), on Linux
// Debian's (NanumGothic, Symbola). A missing one is logged once; the first candidate stays named
// when none can be read (the toolkit's own font then serves).
struct FontFiles {
  std::string hangul, hangul_bold, symbols;
};
const FontFiles& font_files();

// Which fonts a window bakes. The body font carries all of Korean (texts from outside: names,
// errors, notices) at the body size; the other sizes carry Latin text and the glyphs of the
// window's own texts, and the characters of outside texts are added to them as they are met (see
// font_for and rebuild_fonts). Every size has the symbols of kSymbols merged in from Symbola.
struct FontPlan {
  float body = 12.5f;
  std::vector<float> sizes = {11.0f, 14.5f, 16.0f, 18.0f};  // regular, besides the body
  std::vector<float> bold_sizes = {18.0f};
  float heading = 18.0f;  // one of bold_sizes
  // Horizontal oversampling of the body font: 3 is crisper, 1 takes a third of the atlas and time.
  int body_oversample = 3;
};

// The program's fonts in the current GUI context: the Hangul font of font_files() as "hangul" at
// the sizes of the plan (its bold face for the bold ones), with the symbols ⛶ ⌨ ⏏ ✔ ▶ ◀ ● ○ ⚠ ⛔ ⚙
// ℹ ⟳ ☰ merged in from the symbol font. Installing them a second time in the same context changes nothing. Without the
// font files the toolkit's own font serves every size.
void install_fonts(float pixels_per_point, const std::vector<std::string>& texts = {}, const FontPlan& plan = {});
// The same fonts baked ahead, on any thread, while no GUI context exists in the process (the
// toolkit counts allocations in the current context): the atlas with its glyphs rasterised and its
// texture data made. A window creates its GUI context on `baked_atlas` (which must outlive the
// context) and then installs them.
struct BakedFonts;
std::shared_ptr<BakedFonts> bake_fonts(float pixels_per_point, const std::vector<std::string>& texts, const FontPlan& plan);
ImFontAtlas* baked_atlas(BakedFonts& fonts);
void install_fonts(const BakedFonts& fonts);
// The scale of the monitor a window opens on (1 at 96 DPI; 1.5 at 144 DPI, 150 %): its pixels per
// point. 1 when the system tells none or less than 1.
float primary_monitor_scale();
// After the toolkit's frame start: the GUI lays out in points, the framebuffer has pixels
// (`pixels_per_point` of them per point), and the pointer's position is turned into points.
void scale_frame_to_points(float pixels_per_point);

inline constexpr float kBodySize = 12.5f;
inline constexpr float kHeadingSize = 18.0f;
// The regular font baked nearest to `size` points; the bold one nearest (the heading when no bold
// size is near); the heading; the body font (all of Korean).
ImFont* font_at(float size);
ImFont* bold_font_at(float size);
ImFont* heading_font();
ImFont* body_font();
// The font to draw `text` with at `size` points: the baked one of that size when it covers the
// text, else the body font (drawn scaled to the size), and then the characters and the size are
// noted for the next rebuild_fonts.
ImFont* font_for(float size, bool bold, std::string_view text);
// True when font_for has noted something that the current context's atlas lacks.
bool fonts_stale();
// Between frames: builds the current context's atlas again with what font_for noted, so that every
// text is drawn from a font prepared at its size. True when it did (the renderer's font texture
// must then be made again); false when nothing was noted.
bool rebuild_fonts();

// A symbol of Symbola (any code point, also beyond U+FFFF, which the GUI's 16-bit characters
// cannot carry) rasterised once into a `pixels` x `pixels` picture: white, the glyph's coverage as
// alpha, centred. Empty when Symbola is missing or has no such glyph.
platform::RgbaPicture symbol_picture(char32_t code_point, int pixels);

// The program's logo as the texture "logo" (made on first use, kept for the process's life), as
// the toolkit's texture id; none when it cannot be decoded.
std::optional<void*> load_logo_texture();

// A new 2D texture, bound: linear filtering both ways, clamped to its edges, no mipmaps.
unsigned new_linear_texture();

// Decoded RGBA pixels of the program's own 64x64 icon; empty when it cannot be decoded.
platform::TrayPicture program_icon();

}  // namespace ui
