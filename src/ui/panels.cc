#include "ui/panels.h"

#include <imgui.h>

#include "ui/pages/cctv_page.h"

namespace ui {
namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

const char* const kTabNames[] = {"컴퓨터", "CCTV", "호스트", "설정", "안내"};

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

void placeholder(const char* text) { ImGui::TextDisabled("%s", text); }

}  // namespace

void draw_already_running(AppState& s) {
  start_free_area();
  const Free f = free_area();
  begin_panel("##already_running", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0), rgb(16, 18, 24),
              ImVec2(40, 40));
  ImGui::TextWrapped("%s", s.already_running->c_str());
  end_panel();
}

void draw_notice_banner(AppState& s) {
  start_free_area();
  if (!s.downtime_notice) return;
  const auto& n = *s.downtime_notice;
  Free& f = free_area();
  const float height = ImGui::GetTextLineHeightWithSpacing() * 2 + 16;
  begin_panel("##notice", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, height),
              n.level >= 2 ? rgb(127, 29, 29) : rgb(120, 83, 14), ImVec2(16, 8));
  ImGui::Text("%s %s", n.level >= 2 ? "⛔" : "⚠", n.title.c_str());
  ImGui::TextWrapped("%s", n.message.c_str());
  end_panel();
  f.y0 += height;
}

void draw_panels(AppState& s, std::vector<UiAction>& actions) {
  Free& f = free_area();
  if (!s.signed_in) {
    begin_panel("##central", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0), rgb(16, 18, 24), ImVec2(0, 0));
    placeholder("로그인");
    end_panel();
    return;
  }
  const bool full_view = s.tab == kTabCctv && s.cctv_full;
  if (!full_view) {
    begin_panel("##navigation", ImVec2(f.x0, f.y0), ImVec2(kNavigationWidth, f.y1 - f.y0), rgb(10, 12, 17),
                ImVec2(10, 18));
    if (s.logo != 0) ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(s.logo)), ImVec2(40, 40));
    for (std::uint8_t i = 0; i < 5; ++i) {
      if (i == s.tab) ImGui::TextUnformatted(kTabNames[i]);
      else placeholder(kTabNames[i]);
    }
    end_panel();
    f.x0 += kNavigationWidth;
    begin_panel("##status_bar", ImVec2(f.x0, f.y1 - kStatusBarHeight), ImVec2(f.x1 - f.x0, kStatusBarHeight),
                rgb(10, 12, 17), ImVec2(16, 2));
    if (s.status_is_error) ImGui::TextColored(rgb(0xef, 0x44, 0x44), "%s", s.status.c_str());
    else ImGui::TextUnformatted(s.status.c_str());
    end_panel();
    f.y1 -= kStatusBarHeight;
  }
  begin_panel("##central", ImVec2(f.x0, f.y0), ImVec2(f.x1 - f.x0, f.y1 - f.y0),
              full_view ? rgb(0, 0, 0) : rgb(16, 18, 24), full_view ? ImVec2(6, 6) : ImVec2(32, 26));
  if (s.tab == kTabCctv) draw_cctv_page(s, actions);
  else placeholder(kTabNames[s.tab < 5 ? s.tab : 0]);
  end_panel();
}

void draw_windows(AppState& s, std::vector<UiAction>& actions) {
  if (!s.signed_in) return;
  if (s.whats_new) {
    ImGui::SetNextWindowSize(ImVec2(440, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(26, 29, 37));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
    ImGui::Begin("##whats_new", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextWrapped("%s", s.whats_new->text.c_str());
    const bool dismissed = ImGui::Button("확인");
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    if (dismissed) s.whats_new.reset();
  }
  if (s.resolution_dialog) {
    bool open = true;
    const std::string title = "'" + s.resolution_dialog->host.name + "' 해상도 골라 접속##resolution";
    ImGui::SetNextWindowSize(ImVec2(460, 0));
    ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
    const bool confirmed = ImGui::Button("접속");
    ImGui::End();
    if (confirmed) {
      s.next_receive = s.resolution_dialog->settings;
      api::Host host = std::move(s.resolution_dialog->host);
      if (s.tab == kTabCctv) actions.push_back(action::ConnectControl{std::move(host)});
      else actions.push_back(action::Connect{std::move(host)});
      s.resolution_dialog.reset();
    } else if (!open) {
      s.resolution_dialog.reset();
    }
  }
}

}  // namespace ui
