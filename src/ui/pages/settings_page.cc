#include "ui/pages/settings_page.h"

#include <imgui.h>

#include "core/helpers.h"
#include "settings/log.h"
#include "ui/frame.h"
#include "ui/pages/resolution.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

bool account_view(const AppState& s) { return s.demo || !s.config.session_id.empty(); }

void hover_text(std::string_view value) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    text(value);
    ImGui::EndTooltip();
  }
}

// A radio button in the window's own style; the widget id is the label.
bool radio(std::string_view label, bool selected) { return ui::pages::radio(label, label, selected); }

void account_section(AppState& s, std::vector<UiAction>& actions, const std::string& base) {
  section_card("계정", [&] {
    if (!account_view(s)) {
      text("로그인하지 않았습니다", kSecondary);
      return;
    }
    std::string line = s.config.user_name + "  ·  " + (s.demo ? std::string("체험 모드") : s.config.email);
    if (s.config.is_admin) line += "  ·  관리자";
    text_wrapped(line, kText);
    const std::string account = base + "/account";
    if (button(s, "my_page", "🌐 내 웹 페이지")) (void)open_web_address(s, account);
    hover_text(account);
    if (s.config.is_admin) {
      ImGui::SameLine();
      const std::string admin = base + "/admin";
      if (button(s, "admin_console", "🛠 관리자 콘솔")) (void)open_web_address(s, admin);
      hover_text(admin);
    }
    ImGui::SameLine();
    if (button(s, "logout", "로그아웃")) actions.push_back(action::Logout{});
    text_wrapped("웹 페이지에서 내 컴퓨터 공개/제거, 비밀번호 변경, 모든 기기 로그아웃을 할 수 있습니다.");
  });
}

void web_pages_section(AppState& s, const std::string& base) {
  section_card("웹 주소", [&] {
    text_wrapped("브라우저로 여는 Quillmere 서버의 페이지입니다. 앱과 같은 계정으로 로그인합니다.");
    // 14 between columns, 8 between rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 4));
    if (ImGui::BeginTable("##web_pages", 3, ImGuiTableFlags_SizingFixedFit)) {
      for (const WebPage& page : kWebPages) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        text(page.label);
        ImGui::TableNextColumn();
        link_copy_row(s, page.path, base + std::string(page.path));
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        text(page.description, kSecondary);
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  });
}

void server_section(AppState& s, bool& changed, const std::string& base) {
  section_card("Quillmere 서버", [&] {
    text_wrapped("계정과 노드 목록을 보관하는 자체 서버 (quillmere-server)");
    FieldLook field;
    field.width = 360;
    changed |= input_text(s, "server_url", s.config.server_url, {}, field);
    text_wrapped(core::fill_placeholders("설치 웹: {}/  ·  공개 노드: {}/nodes", {base, base}));
  });
}

void connection_section(AppState& s, bool& changed) {
  section_card("연결 방식", [&] {
    text_wrapped(
        "화면·입력·연결을 모두 Quillmere 자체 엔진이 처리합니다. 따로 설치하는 프로그램은 없습니다. 같은 네트워크에서는 "
        "컴퓨터끼리 바로 연결하고(TCP 21190), 안 되면 서버의 중계를 거칩니다. 화면과 입력은 양쪽 끝에서 암호화됩니다.");
    ImGui::AlignTextToFramePadding();
    text("중계 강제");
    const char* const choices[] = {"끔 (직접 먼저, 권장)", "모든 연결", "인터넷 연결만"};
    for (std::uint32_t i = 0; i < 3; ++i) {
      ImGui::SameLine();
      if (radio(choices[i], s.config.force_relay == i) && s.config.force_relay != i) {
        s.config.force_relay = i;
        changed = true;
      }
    }
    text_wrapped(
        "'인터넷 연결만'은 다른 네트워크의 컴퓨터만 중계로 연결합니다. 서버에 중계가 없으면 원본처럼 강제를 끄고 직접 "
        "연결합니다.");
  });
}

void receive_section(AppState& s, bool& changed) {
  section_card("수신 화면 (원격 해상도)", [&] {
    text_wrapped(
        "접속할 때 받는 쪽(이 컴퓨터)이 원격 화면의 해상도를 정합니다. 컴퓨터 카드의 ••• 메뉴 '해상도 골라 접속'으로 이번 "
        "접속만 다르게 할 수도 있습니다.");
    space(4 - ImGui::GetStyle().ItemSpacing.y);
    viewer::ReceiveSettings copy = viewer::receive_settings_from(s.config);
    if (receive_resolution_picker(s, copy)) {
      s.config.recv_mode = copy.mode;
      s.config.recv_w = copy.width;
      s.config.recv_h = copy.height;
      s.config.recv_virtual = copy.virtual_display;
      s.config.recv_fullscreen = copy.full_screen;
      s.config.recv_fit = copy.fit;
      s.config.recv_resizable = copy.resizable;
      changed = true;
    }
  });
}

void update_section(AppState& s, std::vector<UiAction>& actions, bool& changed) {
  section_card("업데이트", [&] {
    ImGui::AlignTextToFramePadding();
    text("방식");
    ImGui::SameLine();
    if (radio("자동 (새 버전을 받아서 설치)", s.config.auto_update) && !s.config.auto_update) {
      s.config.auto_update = true;
      changed = true;
    }
    ImGui::SameLine();
    if (radio("수동 (알려만 주고, 설치는 직접)", !s.config.auto_update) && s.config.auto_update) {
      s.config.auto_update = false;
      changed = true;
    }
    text_wrapped(core::fill_placeholders("이 빌드 {} · 채널 {} · {}마다 확인 · 받은 파일은 SHA-256(과 서명)을 확인한 뒤에만 "
                                         "바꿉니다 · 관리자가 '업데이트 요청'을 누르면 방식과 상관없이 설치합니다",
                                         {settings::build_label(), s.config.update_channel,
                                          update_interval_label(s.config.update_channel)}));
    ButtonLook idle;
    idle.enabled = !s.update_busy;
    if (button(s, "check_update", "지금 확인", idle)) actions.push_back(action::CheckUpdate{});
    ImGui::SameLine();
    if (!s.update_ready) {
      if (button(s, "install_update", "업데이트 설치", idle)) actions.push_back(action::InstallUpdate{});
      hover_text("서버의 최신 버전을 받아 확인한 뒤 바꿉니다");
    } else if (button(s, "restart", "다시 시작해서 적용", primary_look())) {
      actions.push_back(action::Restart{});
    }
    if (!s.update_line.empty()) text_wrapped(s.update_line, kText);
  });
}

void link_scheme_section(AppState& s, std::vector<UiAction>& actions) {
  section_card("웹 링크", [&] {
    text_wrapped("설치 웹의 '접속' 버튼(quillmere://)이 이 앱을 열도록 등록합니다");
    if (button(s, "register_scheme", "quillmere:// 링크 등록")) actions.push_back(action::RegisterUrlScheme{});
  });
}

}  // namespace

void settings_page(AppState& s, bool& changed, std::vector<UiAction>& actions) {
  const std::string base = core::server_base(s.config.server_url);
  account_section(s, actions, base);
  web_pages_section(s, base);
  server_section(s, changed, base);
  connection_section(s, changed);
  receive_section(s, changed);
  update_section(s, actions, changed);
  link_scheme_section(s, actions);
}

std::string_view update_interval_label(std::string_view channel) { return channel == "release" ? "1시간" : "30초"; }

}  // namespace ui::pages
