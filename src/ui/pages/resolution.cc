#include "ui/pages/resolution.h"

#include <string>

#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "×" + std::to_string(h); }

bool whole_number_field(const char* id, std::uint32_t& value, std::uint32_t min, std::uint32_t max, const char* format) {
  ImGui::SetNextItemWidth(75);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 6));
  const bool changed =
      ImGui::DragScalar(id, ImGuiDataType_U32, &value, 1.0f, &min, &max, format, ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopStyleVar();
  return changed;
}

}  // namespace

std::pair<int, int> monitor_or_default(std::pair<int, int> reported) {
  if (reported.first <= 0 || reported.second <= 0) return {1920, 1080};
  return reported;
}

bool receive_resolution_picker(AppState& s, viewer::ReceiveSettings& r) {
  bool changed = false;
  text("받는 해상도");
  if (radio("mode0", "원격 컴퓨터 해상도 그대로", r.mode == 0)) {
    changed |= r.mode != 0;
    r.mode = 0;
  }
  const auto [mw, mh] = monitor_or_default(s.tk().monitor_size());
  const std::string mine = "내 모니터 전체 해상도 (" + std::to_string(mw) + "×" + std::to_string(mh) + ")";
  if (radio("mode1", mine, r.mode == 1)) {
    changed |= r.mode != 1;
    r.mode = 1;
  }
  if (radio("mode2", "직접 지정", r.mode == 2)) {
    changed |= r.mode != 2;
    r.mode = 2;
  }
  if (r.mode == 2) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(150);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 6));
    if (ImGui::BeginCombo("##preset", size_text(r.width, r.height).c_str())) {
      for (const auto& p : kResolutionPresets) {
        const std::string entry = size_text(p.width, p.height) + " (" + p.label + ")##" + size_text(p.width, p.height) + p.label;
        if (ImGui::Selectable(entry.c_str(), p.width == r.width && p.height == r.height)) {
          r.width = p.width;
          r.height = p.height;
          changed = true;
        }
      }
      ImGui::EndCombo();
    }
    ImGui::PopStyleVar();
    ImGui::SameLine();
    changed |= whole_number_field("##width", r.width, 640, 8192, "%u 가로");
    ImGui::SameLine();
    changed |= whole_number_field("##height", r.height, 480, 4320, "%u 세로");
  }
  space(4);
  changed |= checkbox("virtual", "가상 모니터 사용 (원격 컴퓨터에 내 모니터와 같은 가상 모니터를 만들어 받기)", r.virtual_display);
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
    text("원격 컴퓨터에 원격 엔진 서비스가 설치되어 있어야 합니다 (노드 설치 스크립트로 설치한 컴퓨터). 아니면 실제 "
         "모니터의 해상도를 바꿉니다. 가상 모니터는 60Hz로 만들어집니다.");
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  changed |= checkbox("fit", "창에 맞춰 보기 (끄면 원본 크기 1:1)", r.fit);
  changed |= checkbox("resizable", "창 크기 직접 조절 (끄면 받는 해상도에 맞춘 크기로 열리고 그대로 유지)", r.resizable);
  changed |= checkbox("full_screen", "전체 화면으로 시작", r.full_screen);
  text_wrapped("원격 컴퓨터의 화면 해상도가 접속하는 동안 바뀌고, 접속을 끝내면 원래대로 돌아갑니다. 원격 컴퓨터가 지원하지 "
               "않는 해상도를 고르면 그보다 낮은 가장 가까운 해상도로 맞춰집니다. 해상도를 낮추면 연결이 더 부드러워집니다.",
               kSecondary);
  return changed;
}

ResolutionChoice resolution_dialog(AppState& s, viewer::ReceiveSettings& settings) {
  ResolutionChoice choice;
  (void)receive_resolution_picker(s, settings);
  space(8);
  if (button(s, "connect", "접속", primary_look())) choice.connect = true;
  ImGui::SameLine();
  if (button(s, "save_and_connect", "이 설정을 기본으로 저장하고 접속")) choice.connect = choice.save_as_default = true;
  return choice;
}

void resolution_dialog_window(AppState& s, std::vector<UiAction>& actions) {
  if (!s.resolution_dialog) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(460, 0), ImVec2(460, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10.0f);
  // The title holds the host's name, so the toolkit's title bar (whose text is also the window's
  // identity) is not used: the title row is drawn here.
  ImGui::Begin("##resolution_dialog", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460 - 36);
  const std::string title = "'" + s.resolution_dialog->host.name + "' 해상도 골라 접속";
  const float close_x = ImGui::GetCursorPosX() + 460 - 36 - 24;
  const ImVec4 clip(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y,
                    ImGui::GetCursorScreenPos().x + 460 - 36 - 32, ImGui::GetCursorScreenPos().y + 30);
  const ImVec2 title_at = ImGui::GetCursorScreenPos();
  draw_text(ImGui::GetWindowDrawList(), ImVec2(title_at.x, title_at.y + 4), title, kText, kBodySize, true, 0, &clip);
  ImGui::SetCursorPosX(close_x);
  ButtonLook close;
  close.size = ImVec2(24, 24);
  close.padding = ImVec2(0, 0);
  close.outline = false;
  close.fill = 0x1a1d25;
  const bool closed = button(s, "close", "×", close);
  ResolutionChoice choice = resolution_dialog(s, s.resolution_dialog->settings);
  ImGui::PopTextWrapPos();
  ImGui::End();
  ImGui::PopStyleVar(2);
  if (choice.connect) {
    const viewer::ReceiveSettings r = s.resolution_dialog->settings;
    if (choice.save_as_default) {
      (void)change_config(s, [r](settings::Config& c) {
        c.recv_mode = r.mode;
        c.recv_w = r.width;
        c.recv_h = r.height;
        c.recv_virtual = r.virtual_display;
        c.recv_fullscreen = r.full_screen;
        c.recv_fit = r.fit;
        c.recv_resizable = r.resizable;
      });
    }
    s.next_receive = r;
    api::Host host = std::move(s.resolution_dialog->host);
    s.resolution_dialog.reset();
    if (s.tab == kTabCctv) actions.push_back(action::ConnectControl{std::move(host)});
    else actions.push_back(action::Connect{std::move(host)});
  } else if (closed) {
    s.resolution_dialog.reset();
  }
}

}  // namespace ui::pages
