#include "ui/pages/chrome.h"

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/gui_window.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

constexpr float kTabWidth = 62;
constexpr float kTabHeight = 58;

void tab_button(AppState& s, const TabEntry& entry, float left_edge) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 column = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImVec2 min(column.x + (avail - kTabWidth) / 2, column.y);
  const ImVec2 max(min.x + kTabWidth, min.y + kTabHeight);
  ImGui::SetCursorScreenPos(min);
  ImGui::PushID(entry.tab);
  const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(kTabWidth, kTabHeight));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  note_widget_rect("tab:" + std::to_string(entry.tab));
  const bool selected = s.tab == entry.tab;
  if (selected) {
    list->AddRectFilled(min, max, colour(0x1e2942), 10);
    // The bar sits in the panel's margin, outside the area the panel clips its content to.
    list->PushClipRect(ImVec2(left_edge, min.y), max, false);
    list->AddRectFilled(ImVec2(min.x - 10, min.y + 14), ImVec2(min.x - 7, min.y + 44), colour(kAccent), 2);
    list->PopClipRect();
  } else if (hovered) {
    list->AddRectFilled(min, max, colour(0x161921), 10);
  }
  const std::uint32_t ink = selected ? kWhite : kSecondary;
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  constexpr float kIcon = 21;
  if (entry.icon > 0xFFFF) {
    draw_symbol(s, list, entry.icon, ImVec2(centre.x - kIcon / 2, centre.y - 9 - kIcon / 2), kIcon, colour(ink));
  } else {
    std::string icon;
    core::append_utf8(icon, entry.icon);
    const ImVec2 size = text_size(icon, kIcon);
    draw_text(list, ImVec2(centre.x - size.x / 2, centre.y - 9 - size.y / 2), icon, ink, kIcon);
  }
  const ImVec2 label = text_size(entry.label, 11.5f);
  draw_text(list, ImVec2(centre.x - label.x / 2, centre.y + 16 - label.y / 2), entry.label, ink, 11.5f);
  if (clicked) s.tab = entry.tab;
  ImGui::SetCursorScreenPos(ImVec2(column.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
}

void tab_bar(AppState& s, float left_edge) {
  const ImVec2 column = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(column.x + (avail - 42) / 2, column.y));
  if (s.logo != 0) ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(s.logo)), ImVec2(42, 42));
  else ImGui::Dummy(ImVec2(42, 42));
  ImGui::SetCursorScreenPos(ImVec2(column.x, column.y + 42 + 22));
  for (const TabEntry& entry : kTabs) {
    const float top = ImGui::GetCursorScreenPos().y;
    tab_button(s, entry, left_edge);
    ImGui::SetCursorScreenPos(ImVec2(column.x, top + kTabHeight + 6));
  }
}

// Bottom-up: the sign-in or sign-out button at the bottom edge, the avatar above it.
void footer(AppState& s, std::vector<UiAction>& actions, float bottom) {
  const bool account = s.demo || !s.config.session_id.empty();
  const char* label = account ? "로그아웃" : "로그인";
  ButtonLook look;
  look.padding = ImVec2(6, 3);
  const ImVec2 button_size = text_size(label);
  const float button_h = std::max(30.0f, button_size.y + 6);
  const float button_w = button_size.x + 12;
  const float avail = ImGui::GetContentRegionAvail().x;
  const float left = ImGui::GetCursorScreenPos().x;
  const float button_top = bottom - button_h;
  const float avatar_top = button_top - ImGui::GetStyle().ItemSpacing.y - 38;

  // Avatar.
  const std::string& name = s.config.user_name;
  const std::string shown_name = name.empty() ? "?" : name;
  const ImVec2 avatar_min(left + (avail - 38) / 2, avatar_top);
  ImGui::SetCursorScreenPos(avatar_min);
  ImGui::InvisibleButton("##avatar", ImVec2(38, 38));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 centre(avatar_min.x + 19, avatar_min.y + 19);
  list->AddCircleFilled(centre, 19, colour(palette_colour(shown_name)), 32);
  const std::string letter = avatar_letter(name);
  const ImVec2 ls = text_size(letter, 17);
  draw_text(list, ImVec2(centre.x - ls.x / 2, centre.y - ls.y / 2), letter, kWhite, 17);
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    text(shown_name);
    ImGui::EndTooltip();
  }

  // The button.
  look.size = ImVec2(button_w, button_h);
  ImGui::SetCursorScreenPos(ImVec2(left + (avail - button_w) / 2, button_top));
  if (button(s, "account", label, look)) {
    if (account) actions.push_back(action::Logout{});
    else s.signed_in = false;
  }
}

void separator() {
  ImGui::SameLine(0, 6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(1, h));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 2), ImVec2(p.x, p.y + h - 2), colour(0x262a36), 1);
  ImGui::SameLine(0, 6);
}

}  // namespace

std::pair<std::string, std::uint32_t> sign_in_state(const AppState& s) {
  if (s.demo) return {"체험 모드", kAccent};
  if (!s.config.session_id.empty())
    return {core::name_with_id(s.config.user_name, s.config.user_id) + " · " + s.config.server_url, kSuccess};
  return {"로그인 안 됨 · ID 직접 접속만 가능", kMuted};
}

std::pair<std::string, std::uint32_t> engine_state(const AppState& s) {
  if (hosting_now(s)) return {"엔진 켜짐 · 접속 받는 중", kSecondary};
  if (s.config.host_enabled) return {"엔진 시작 대기", kMuted};
  return {"호스트 꺼짐", kMuted};
}

void nav_panel(AppState& s, std::vector<UiAction>& actions) {
  const float left_edge = ImGui::GetWindowPos().x;
  const float bottom = ImGui::GetWindowPos().y + ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  tab_bar(s, left_edge);
  ImGui::SetCursorScreenPos(top);
  footer(s, actions, bottom);
}

void status_bar(AppState& s) {
  if (s.status_expires_at && s.now() >= *s.status_expires_at) {
    s.status.clear();
    s.status_expires_at.reset();
  }
  // Items centred vertically in the bar.
  const float line = ImGui::GetTextLineHeight();
  const float inner = ImGui::GetContentRegionAvail().y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (inner - line) / 2));

  const auto [account_text, dot] = sign_in_state(s);
  status_dot(dot);
  text(account_text, kSecondary);
  separator();
  const auto [engine_text, engine_colour] = engine_state(s);
  text(engine_text, engine_colour);
  if (s.cctv_upload_settings && s.cctv_upload_settings->watched.load()) {
    separator();
    status_dot(kError);
    const std::uint32_t viewers = std::max<std::uint32_t>(1, s.cctv_upload_settings->viewer_count.load());
    text("CCTV로 이 화면을 " + std::to_string(viewers) + "명이 보는 중", kText);
  }
  if (s.update_ready) {
    separator();
    if (hyperlink("restart", "새 버전 " + *s.update_ready + " 준비됨 · 눌러서 다시 시작")) s.restart_requested = true;
  } else if (s.update_available) {
    separator();
    if (s.update_busy) {
      text("새 버전 " + *s.update_available + " 받는 중…", kAccent);
    } else if (hyperlink("install", "새 버전 " + *s.update_available + " 있음 · 눌러서 설치")) {
      s.queued_actions.push_back(action::InstallUpdate{});
    }
  }
  if (!s.status.empty()) {
    separator();
    text(s.status, s.status_is_error ? kError : kText);
  }
}

}  // namespace ui::pages
