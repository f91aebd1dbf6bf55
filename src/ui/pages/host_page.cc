#include "ui/pages/host_page.h"

#include <imgui.h>

#include <algorithm>

#include "core/helpers.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

bool account_view(const AppState& s) { return s.demo || !s.config.session_id.empty(); }

ButtonLook destructive(bool enabled = true) {
  ButtonLook look;
  look.text = kError;
  look.enabled = enabled;
  return look;
}

// A check box whose label (strong when `bold`) is part of the control; true when the user changed
// it. The widget id is the label.
bool checkbox(std::string_view label, bool* value, bool bold = false, bool enabled = true) {
  // The window's own style, as on every page.
  return ui::pages::checkbox(label, label, *value, bold, enabled);
}

void hosting_section(AppState& s, bool& changed) {
  section_card("호스팅", [&] {
    if (checkbox("이 컴퓨터를 온라인에 등록 (호스팅)", &s.config.host_enabled, true)) {
      s.config.host_choice_made = true;
      changed = true;
    }
    status_dot(s.config.host_enabled ? kSuccess : kMuted);
    text(s.config.host_enabled ? std::string_view(s.hosting_line) : "꺼짐", kSecondary);
    if (!s.demo && s.config.session_id.empty()) text("등록하려면 먼저 로그인하세요", kError);
  });
}

void unattended_section(AppState& s) {
  section_card("무인 접속 (로그인 없이 접속)", [&] {
    text_wrapped(
        "켜 두면 이 컴퓨터가 부팅만 되어 있어도 — 아무도 로그인하지 않았거나 원격 데스크톱(mstsc) 창을 닫은 뒤에도 — "
        "Quillmere로 접속할 수 있습니다. 켜고 끌 때 한 번씩 관리자 권한이 필요합니다. 새 버전은 '설정 → 업데이트'가 이 "
        "창과 노드 서비스를 함께 올립니다.");
    (void)take_install_outcome(s);
    const bool installed = s.svc().machine_wide_mode();
    if (s.node_message.text) text_wrapped(*s.node_message.text, s.node_message.ok ? kSuccess : kError);
    const UnattendedStatus status = s.svc().unattended_status();
    status_dot(status.fully_on ? kSuccess : installed ? kAmber : kMuted);
    text_wrapped(status.text);
    text_wrapped("노드 서비스는 이 창과 같은 로그인을 씁니다. 이 창에서 로그아웃하면 다시 로그인할 때까지 무인 접속도 "
                 "멈춥니다.");
    bool wanted = installed;
    const bool enabled = account_view(s) && !s.node_switch_busy;
    if (checkbox("무인 접속 사용", &wanted, true, enabled) && wanted != installed) {
      s.node_switch_busy = true;
      s.node_switch_on = wanted;
      s.svc().start_node_install(s.install_result, wanted);
    }
    if (s.node_switch_busy) text_wrapped(node_switch_busy_line(s.node_switch_on));
    else if (installed && !status.fully_on)
      text_wrapped("고치려면 '설정 → 업데이트 → 업데이트 설치'를 누르세요 (노드 서비스를 새 버전으로 다시 설치합니다)");
  });
}

void this_computer_section(AppState& s, bool& changed) {
  section_card("이 컴퓨터", [&] {
    const char* const labels[] = {"이름", "설명", "동시 접속"};
    float label_width = 0;
    for (const char* l : labels) label_width = std::max(label_width, text_size(l).x);
    const float column = ImGui::GetCursorPosX() + label_width + 16;
    auto row_label = [&](const char* label) {
      ImGui::AlignTextToFramePadding();
      text(label);
      ImGui::SameLine(column);
    };
    FieldLook field;
    field.width = 320;
    row_label("이름");
    changed |= input_text(s, "host_name", s.config.host_name, {}, field);
    row_label("설명");
    changed |= input_text(s, "host_desc", s.config.host_desc, "예: 3층 렌더링 PC", field);
    row_label("동시 접속");
    ImGui::SetNextItemWidth(120);
    const std::uint32_t lowest = 1, highest = 10;
    if (ImGui::DragScalar("##max_guests", ImGuiDataType_U32, &s.config.max_guests, 0.1f, &lowest, &highest, "%u 명",
                          ImGuiSliderFlags_AlwaysClamp))
      changed = true;
    note_widget_rect("max_guests");
    changed |= checkbox("설치 웹의 공개 노드 목록에도 표시", &s.config.host_public);
    changed |= checkbox("CCTV 보기에 이 화면 보내기 (내 계정과 관리자만, 보고 있을 때만 2초마다)", &s.config.cctv_share);
    text_wrapped("노드 ID " + s.config.peer_id);
  });
}

void share_link_section(AppState& s, std::vector<UiAction>& actions) {
  section_card("공유 링크", [&] {
    text_wrapped("링크를 받은 사람이 웹에서 이 컴퓨터를 보고 바로 접속할 수 있습니다. 중지하면 링크가 무효가 됩니다.");
    if (!s.config.share_secret.empty()) {
      link_copy_row(s, "share", core::share_link(s.config.server_url, s.config.peer_id, s.config.share_secret));
      if (button(s, "stop_share", "공유 중지", destructive())) actions.push_back(action::StopShareLink{});
    } else {
      ButtonLook look;
      look.enabled = account_view(s);
      if (button(s, "create_share", "🔗 공유 링크 만들기", look)) actions.push_back(action::CreateShareLink{});
    }
    if (!s.config.host_enabled) text_wrapped("링크가 동작하려면 위의 호스팅을 켜 두세요.");
  });
}

void remove_section(AppState& s, std::vector<UiAction>& actions) {
  section_card("목록에서 빼기", [&] {
    text_wrapped("호스팅을 끄고 온라인 목록에서 이 컴퓨터를 지웁니다");
    if (button(s, "remove_self", "이 컴퓨터 제거", destructive(account_view(s))))
      actions.push_back(action::RemoveHost{s.config.peer_id});
  });
}

}  // namespace

void host_page(AppState& s, bool& changed, std::vector<UiAction>& actions) {
  hosting_section(s, changed);
  unattended_section(s);
  this_computer_section(s, changed);
  share_link_section(s, actions);
  remove_section(s, actions);
}

bool take_install_outcome(AppState& s) {
  std::optional<core::Status> outcome = s.install_result->take();
  if (!outcome) return false;
  s.node_switch_busy = false;
  if (*outcome) {
    s.node_message = {true, s.node_switch_on ? "무인 접속을 켰고 노드 서비스와 화면 도우미가 동작하는 것을 확인했습니다"
                                             : "무인 접속을 껐습니다. 이제 이 창이 로그인한 동안만 화면을 보냅니다"};
  } else {
    s.node_message = {false, outcome->error().message};
  }
  return true;
}

std::string node_switch_busy_line(bool switching_on) {
  return std::string(switching_on ? "켜는 중" : "끄는 중") + "… Windows 확인 창에서 '예'를 누르세요";
}

}  // namespace ui::pages
