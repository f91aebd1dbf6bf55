#include "ui/panels.h"

#include <imgui.h>

#include <cmath>

#include "ui/pages/central_page.h"
#include "ui/pages/chrome.h"
#include "ui/pages/login_page.h"
#include "ui/pages/notice_windows.h"
#include "ui/pages/resolution.h"
#include "ui/pages/widgets.h"

namespace ui {
namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

// The part of the window that later panels of the frame may still take.
struct Free {
  float x0, y0, x1, y1;
};

Free& free_area() {
  static Free area{};
  return area;
}

// Opens a panel window at a fixed rectangle with its fill and inner margin; close with end_panel.
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec4 fill, ImVec2 margin) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin(id, nullptr, kPanelFlags);
}

void end_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

void start_free_area() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  free_area() = Free{vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
}

// The notice banner's height as its content last needed it.
float& banner_height() {
  static float height = 0;
  return height;
}

}  // namespace

void draw_already_running(AppState& s) {
  start_free_area();
  const Free f = free_area();
  begin_panel("##already_running", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0), rgb(16, 18, 24),
              ImVec2(40, 40));
  pages::already_running_page(s, *s.already_running);
  end_panel();
}

void draw_notice_banner(AppState& s) {
  start_free_area();
  if (!s.downtime_notice) return;
  const auto& n = *s.downtime_notice;
  Free& f = free_area();
  // As high as its content: measured in the frame before (two lines at first).
  float& height = banner_height();
  if (height <= 0) height = ImGui::GetTextLineHeightWithSpacing() * 2 + 16;
  begin_panel("##notice", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, height),
              n.level >= 2 ? rgb(127, 29, 29) : rgb(120, 83, 14), ImVec2(16, 8));
  ImGui::PushTextWrapPos(0);
  pages::notice_banner(s, n, n.level >= 2 ? "⛔" : "⚠");
  ImGui::PopTextWrapPos();
  const float needed = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 8;
  end_panel();
  if (std::abs(needed - height) > 0.5f) {
    height = needed;
    s.tk().request_repaint(std::chrono::milliseconds(0));
  }
  f.y0 += height;
}

void draw_panels(AppState& s, std::vector<UiAction>& actions) {
  Free& f = free_area();
  if (!s.signed_in) {
    begin_panel("##central", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0), rgb(16, 18, 24), ImVec2(0, 0));
    pages::login_page(s);
    end_panel();
    return;
  }
  const bool full_view = s.tab == kTabCctv && s.cctv_full;
  if (!full_view) {
    begin_panel("##navigation", ImVec2(f.x0, f.y0), ImVec2(kNavigationWidth, f.y1 - f.y0), rgb(10, 12, 17),
                ImVec2(10, 18));
    pages::nav_panel(s, actions);
    end_panel();
    f.x0 += kNavigationWidth;
    begin_panel("##status_bar", ImVec2(f.x0, f.y1 - kStatusBarHeight), ImVec2(f.x1 - f.x0, kStatusBarHeight),
                rgb(10, 12, 17), ImVec2(16, 2));
    pages::status_bar(s);
    end_panel();
    f.y1 -= kStatusBarHeight;
  }
  begin_panel("##central", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0),
              full_view ? rgb(0, 0, 0) : rgb(16, 18, 24), full_view ? ImVec2(6, 6) : ImVec2(32, 26));
  pages::central_page(s, actions);
  end_panel();
}

void draw_windows(AppState& s, std::vector<UiAction>& actions) {
  if (!s.signed_in) return;
  if (s.whats_new) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(440, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(26, 29, 37));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
    ImGui::Begin("whats_new", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushTextWrapPos(0);
    bool dismissed = false;
    pages::whats_new_window(s, *s.whats_new, dismissed);
    ImGui::PopTextWrapPos();
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    if (dismissed) s.whats_new.reset();
  }
  pages::resolution_dialog_window(s, actions);
}

}  // namespace ui
