#include "ui/gui_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

extern const unsigned char qm_program_icon_png[];
extern const std::size_t qm_program_icon_png_size;

namespace ui {
namespace {

constexpr const char* kHangulFont = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";
constexpr const char* kHangulBoldFont = "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf";
constexpr const char* kSymbolFont = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
constexpr std::array<float, 5> kSizes = {11.0f, 12.5f, 14.5f, 16.0f, 18.0f};

// The symbols drawn from Symbola: ⌨ ⏏ ▶ ☰ ⚠ ⛶ ✔ (single code points, inclusive pairs).
constexpr ImWchar kSymbolRanges[] = {0x2328, 0x2328, 0x23CF, 0x23CF, 0x25B6, 0x25B6, 0x2630, 0x2630,
                                     0x26A0, 0x26A0, 0x26F6, 0x26F6, 0x2714, 0x2714, 0};

// Korean with the punctuation the texts use (· × — … ─).
constexpr ImWchar kBodyRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x3000, 0x30FF,
                                   0x3131, 0x3163, 0xAC00, 0xD7A3, 0xFFFD, 0xFFFD, 0};

struct InstalledFonts {
  ImGuiContext* context = nullptr;
  std::array<ImFont*, kSizes.size()> sizes{};
  ImFont* heading = nullptr;
  ImVector<ImWchar> text_ranges;  // must outlive the atlas build
};
InstalledFonts& installed() {
  static InstalledFonts fonts;
  return fonts;
}

std::string error_text(const char* fallback) {
  const char* description = nullptr;
  glfwGetError(&description);
  return description ? description : fallback;
}

bool readable(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

core::Result<std::unique_ptr<GuiWindow>> GuiWindow::open(const GuiWindowOptions& o) {
  if (!glfwInit()) return core::io_error(error_text("the window system is not available"));
  std::unique_ptr<GuiWindow> w(new GuiWindow());
  float sx = 1, sy = 1;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor) glfwGetMonitorContentScale(monitor, &sx, &sy);
  w->ppp_ = sx >= 1 && std::isfinite(sx) ? sx : 1;
  auto px = [&](float points) { return static_cast<int>(std::lround(points * w->ppp_)); };

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_name.c_str());
  w->window_ = glfwCreateWindow(px(o.width), px(o.height), o.title.c_str(), nullptr, nullptr);
  if (w->window_ == nullptr) {
    std::string why = error_text("the window could not be created");
    glfwTerminate();
    return core::io_error(why);
  }
  if (o.min_size) glfwSetWindowSizeLimits(w->window_, px(o.min_size->first), px(o.min_size->second), GLFW_DONT_CARE, GLFW_DONT_CARE);
  platform::TrayPicture icon = program_icon();
  if (!icon.rgba.empty()) {
    GLFWimage image{icon.width, icon.height, icon.rgba.data()};
    glfwSetWindowIcon(w->window_, 1, &image);
  }
  if (o.position) glfwSetWindowPos(w->window_, px(o.position->first), px(o.position->second));
  glfwMakeContextCurrent(w->window_);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  // The windows set the pointer's icon themselves (the remote cursor over the remote image).
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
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
  return w;
}

GuiWindow::~GuiWindow() {
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  installed() = InstalledFonts{};
  glfwDestroyWindow(window_);
  glfwTerminate();
}

void GuiWindow::begin_frame() {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // A window that another X client destroyed has no size any more (GLFW reports garbage): it
  // counts as closed, and this last frame is drawn at no size.
  if (!(io.DisplaySize.x >= 0 && io.DisplaySize.y >= 0)) {
    io.DisplaySize = ImVec2(0, 0);
    glfwSetWindowShouldClose(window_, GLFW_TRUE);
  }
  // The GUI works in points; the framebuffer in pixels.
  if (ppp_ != 1) {
    io.DisplaySize = ImVec2(io.DisplaySize.x / ppp_, io.DisplaySize.y / ppp_);
    io.DisplayFramebufferScale = ImVec2(ppp_, ppp_);
    if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / ppp_, io.MousePos.y / ppp_);
  }
  ImGui::NewFrame();
}

void GuiWindow::end_frame(const float clear_rgba[4]) {
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(clear_rgba[0], clear_rgba[1], clear_rgba[2], clear_rgba[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

void install_fonts(float ppp, const std::vector<std::string>& texts) {
  InstalledFonts& f = installed();
  if (f.context == ImGui::GetCurrentContext()) return;
  f = InstalledFonts{};
  f.context = ImGui::GetCurrentContext();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  if (!(ppp >= 1)) ppp = 1;
  io.FontGlobalScale = 1 / ppp;
  if (!readable(kHangulFont)) {
    ImFont* fallback = io.Fonts->AddFontDefault();
    f.sizes.fill(fallback);
    f.heading = fallback;
    return;
  }
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(io.Fonts->GetGlyphRangesDefault());
  for (const std::string& text : texts) builder.AddText(text.c_str());
  builder.BuildRanges(&f.text_ranges);
  const bool symbols = readable(kSymbolFont);
  auto add = [&](const char* file, float size, const ImWchar* ranges) {
    ImFontConfig config;
    std::snprintf(config.Name, sizeof config.Name, "hangul");
    ImFont* font = io.Fonts->AddFontFromFileTTF(file, size * ppp, &config, ranges);
    if (symbols) {
      ImFontConfig merge;
      merge.MergeMode = true;
      io.Fonts->AddFontFromFileTTF(kSymbolFont, size * ppp, &merge, kSymbolRanges);
    }
    return font;
  };
  // The body font comes first: it is the default one, and it carries all of Korean, for texts
  // that come from outside (status lines, errors, host names).
  const std::size_t body = static_cast<std::size_t>(std::find(kSizes.begin(), kSizes.end(), kBodySize) - kSizes.begin());
  f.sizes[body] = add(kHangulFont, kBodySize, kBodyRanges);
  for (std::size_t i = 0; i < kSizes.size(); ++i)
    if (i != body) f.sizes[i] = add(kHangulFont, kSizes[i], f.text_ranges.Data);
  f.heading = add(readable(kHangulBoldFont) ? kHangulBoldFont : kHangulFont, kHeadingSize, f.text_ranges.Data);
  io.FontDefault = f.sizes[body];
}

ImFont* font_at(float size) {
  InstalledFonts& f = installed();
  std::size_t best = 0;
  for (std::size_t i = 1; i < kSizes.size(); ++i)
    if (std::abs(kSizes[i] - size) < std::abs(kSizes[best] - size)) best = i;
  return f.sizes[best] ? f.sizes[best] : ImGui::GetFont();
}

ImFont* heading_font() { return installed().heading ? installed().heading : ImGui::GetFont(); }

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
