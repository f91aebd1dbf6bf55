#include "ui/pages/computers_page.h"

#include <algorithm>
#include <cmath>

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/host_list.h"
#include "ui/pages/central_page.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

constexpr float kTileWidth = 236;
constexpr float kTileHeight = 212;
constexpr float kTileGap = 16;

bool account_view(const AppState& s) { return s.demo || !s.config.session_id.empty(); }

// The menu popup that a click on the menu button closed (by the toolkit's click-outside rule) in
// the frame the button went down; the button's click that follows must not open it again.
ImGuiID& open_menu_last_seen() {
  static ImGuiID id = 0;
  return id;
}
ImGuiID& menu_closed_by_press() {
  static ImGuiID id = 0;
  return id;
}

void computers_header(AppState& s, std::vector<UiAction>& actions) {
  const float row_top = ImGui::GetCursorPosY();
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const ImVec2 title = text_size("컴퓨터", kTitleSize, true);
  text("컴퓨터", kText, kTitleSize, true);
  const float row_bottom = ImGui::GetCursorPosY();
  const float field_h = ImGui::GetFontSize() + 12;
  float x = right;
  if (account_view(s)) {
    const float w = text_size("⟳ 새로 고침").x + 28;
    x -= w;
    ImGui::SetCursorPos(ImVec2(x, row_top + (title.y - 30) / 2));
    ButtonLook look;
    look.size = ImVec2(w, 30);
    if (button(s, "refresh", "⟳ 새로 고침", look)) actions.push_back(action::Refresh{});
    x -= ImGui::GetStyle().ItemSpacing.x;
  }
  x -= 220;
  ImGui::SetCursorPos(ImVec2(x, row_top + (title.y - field_h) / 2));
  FieldLook field;
  field.width = 220;
  (void)input_text(s, "search", s.search, "🔍 이름으로 찾기", field);
  ImGui::SetCursorPosY(std::max(row_bottom, ImGui::GetCursorPosY()));
}

void connect_by_id_card(AppState& s, std::vector<UiAction>& actions) {
  CardLook look;
  look.padding = ImVec2(18, 14);
  begin_card(look);
  ImGui::AlignTextToFramePadding();
  text("ID로 바로 접속");
  ImGui::SameLine();
  FieldLook field;
  field.width = 220;
  (void)input_text(s, "connect_id", s.connect_id, "원격 ID (예: 123 456 789)", field);
  ImGui::SameLine();
  field.width = 150;
  field.flags = ImGuiInputTextFlags_Password;
  (void)input_text(s, "connect_password", s.connect_password, "비밀번호 (선택)", field);
  ImGui::SameLine();
  ButtonLook go = primary_look();
  go.enabled = !core::trim_white_space(s.connect_id).empty();
  if (button(s, "connect_by_id", "접속", go)) actions.push_back(action::ConnectById{});
  end_card();
}

void pill(ImDrawList* list, ImVec2 min, std::string_view label, std::uint32_t dot, float& width) {
  const ImVec2 ts = text_size(label, 11.5f);
  width = ts.x + 26;
  const ImVec2 max(min.x + width, min.y + 22);
  list->AddRectFilled(min, max, IM_COL32(0, 0, 0, 120), 11);
  list->AddCircleFilled(ImVec2(min.x + 10, min.y + 11), 3.5f, colour(dot), 12);
  draw_text(list, ImVec2(min.x + 18, min.y + (22 - ts.y) / 2), label, kWhite, 11.5f);
}

void host_card_menu(AppState& s, const api::Host& host, std::vector<UiAction>& actions) {
  text("노드 " + host.peer_id);
  if (!host.desc.empty()) text_wrapped(host.desc, kSecondary);
  ButtonLook look;
  look.size = ImVec2(-1, 0);
  if (button(s, "copy", "노드 ID 복사", look)) s.tk().set_clipboard(host.peer_id);
  if (connect_enabled(host) && button(s, "resolution", "해상도 골라 접속…", look))
    actions.push_back(action::ChooseResolution{host});
  ButtonLook remove = look;
  remove.text = kError;
  if (button(s, "remove", "목록에서 제거", remove)) actions.push_back(action::RemoveHost{host.peer_id});
}

void host_tile(AppState& s, const api::Host& host, std::uint32_t my_id, std::vector<UiAction>& actions) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + kTileWidth, min.y + kTileHeight);
  if (!ImGui::IsRectVisible(min, max)) {
    ImGui::Dummy(ImVec2(kTileWidth, kTileHeight));
    return;
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                       ImGui::IsMouseHoveringRect(min, max);
  // 1: card.
  list->AddRectFilled(min, max, colour(hovered ? kCardHover : kCardFill), 12);
  // 2, 3: the screen band with its gradient and the accent strip.
  const TileColours c = tile_colours(host);
  const ImVec2 band_min(min.x + 8, min.y + 8);
  const ImVec2 band_max(band_min.x + 220, band_min.y + 104);
  list->AddRectFilled(band_min, band_max, colour(c.band), 8);
  list->AddRectFilledMultiColor(ImVec2(band_min.x, band_min.y + 6), ImVec2(band_max.x, band_max.y - 6),
                                colour(c.accent), colour(c.accent), colour(c.band), colour(c.band));
  list->AddRectFilled(band_min, ImVec2(band_max.x, band_min.y + 10), colour(c.accent), 8, ImDrawFlags_RoundCornersTop);
  // 4: the monitor pictogram.
  const ImU32 ink = IM_COL32(255, 255, 255, host.online ? 200 : 90);
  const float cx = (band_min.x + band_max.x) / 2;
  const float cy = (band_min.y + band_max.y) / 2 + 6 - 4.08f;
  const ImVec2 screen_min(cx - 44.2f / 2, cy - 27.88f / 2);
  const ImVec2 screen_max(cx + 44.2f / 2, cy + 27.88f / 2);
  list->AddRect(screen_min, screen_max, ink, 4, 0, 2.5f);
  list->AddLine(ImVec2(cx, screen_max.y), ImVec2(cx, screen_max.y + 6.8f), ink, 2.5f);
  list->AddLine(ImVec2(cx - 10.2f, screen_max.y + 7.48f), ImVec2(cx + 10.2f, screen_max.y + 7.48f), ink, 2.5f);
  // 5: pills.
  float pill_w = 0;
  const ImVec2 pill_at(band_min.x + 8, band_min.y + 8);
  pill(list, pill_at, host.online ? "온라인" : "오프라인", host.online ? kSuccess : kMuted, pill_w);
  float second = 0;
  if (host.is_self) pill(list, ImVec2(pill_at.x + pill_w + 6, pill_at.y), "이 컴퓨터", kAccent, second);
  else if (host.is_public) pill(list, ImVec2(pill_at.x + pill_w + 6, pill_at.y), "공개", 0xfacc15, second);
  // 6: title, clipped to its line and the tile.
  const float title_top = band_max.y + 12;
  const ImVec4 title_clip(min.x + 12, title_top, max.x - 12, title_top + 24);
  draw_text(list, ImVec2(min.x + 12, title_top), host.name, kText, 16, false, 212, &title_clip);
  // 7, 8: owner line and connected count.
  const float owner_top = title_top + 26;
  std::string count;
  if (host.max_players != 0)
    count = std::to_string(host.players) + "/" + std::to_string(host.max_players) + " 접속 중";
  const float count_w = count.empty() ? 0 : text_size(count, kSmallSize).x;
  const ImVec4 owner_clip(min.x + 12, owner_top, max.x - 12 - (count_w > 0 ? count_w + 8 : 0), owner_top + 20);
  draw_text(list, ImVec2(min.x + 12, owner_top), owner_line(host, my_id), kSecondary, kSmallSize, false, 0, &owner_clip);
  if (!count.empty()) draw_text(list, ImVec2(max.x - 12 - count_w, owner_top), count, kSecondary, kSmallSize);

  ImGui::PushID(static_cast<int>(fnv1a(host.peer_id)));
  // 9: connect button.
  const ImVec2 go_min(min.x + 12, max.y - 44);
  ImGui::SetCursorScreenPos(go_min);
  ButtonLook go = primary_look();
  go.size = ImVec2(172, 32);
  go.padding = ImVec2(0, 0);
  go.radius = 8;
  go.enabled = connect_enabled(host);
  go.disabled_fill = kCardHover;
  go.disabled_text = kSecondary;
  go.hand = true;
  if (button(s, "go:" + host.peer_id, connect_label(host), go)) actions.push_back(action::Connect{host});
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    text("노드 " + host.peer_id + (host.lan_ip.empty() ? "" : " · " + host.lan_ip));
    ImGui::EndTooltip();
  }
  // 10: menu button.
  const ImVec2 menu_min(go_min.x + 172 + 8, go_min.y);
  ImGui::SetCursorScreenPos(menu_min);
  const bool menu_clicked = ImGui::InvisibleButton("menu", ImVec2(32, 32));
  const bool menu_hovered = ImGui::IsItemHovered();
  note_widget_rect("menu:" + host.peer_id);
  const ImGuiID popup = ImGui::GetID("more");
  if (ImGui::IsItemActivated() && open_menu_last_seen() == popup) menu_closed_by_press() = popup;
  list->AddRectFilled(menu_min, ImVec2(menu_min.x + 32, menu_min.y + 32), colour(menu_hovered ? 0x2c313e : 0x222631), 8);
  for (int i = -1; i <= 1; ++i)
    list->AddCircleFilled(ImVec2(menu_min.x + 16 + 6.0f * static_cast<float>(i), menu_min.y + 16), 2, colour(kText), 8);
  if (menu_clicked) {
    if (menu_closed_by_press() == popup) menu_closed_by_press() = 0;
    else ImGui::OpenPopup("more");
  }
  // 11: the tile menu.
  ImGui::SetNextWindowPos(ImVec2(menu_min.x, menu_min.y + 32 + 2), ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints(ImVec2(170, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("more")) {
    open_menu_last_seen() = popup;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
    host_card_menu(s, host, actions);
    ImGui::PopTextWrapPos();
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) && ImGui::IsWindowHovered()) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  } else if (open_menu_last_seen() == popup) {
    open_menu_last_seen() = 0;
  }
  ImGui::PopID();
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(kTileWidth, kTileHeight));
}

void computers_page(AppState& s, const std::vector<api::Host>& hosts, std::string_view search, std::uint32_t my_id,
                    std::vector<UiAction>& actions) {
  if (!account_view(s)) return;
  if (hosts.empty()) {
    if (!s.hosts_loaded) text("목록을 불러오는 중…", kSecondary);
    else if (!search.empty()) text("찾는 이름의 컴퓨터가 없습니다.", kSecondary);
    else text_wrapped("아직 등록된 컴퓨터가 없습니다. 원격으로 들어갈 컴퓨터에서 '호스트' 탭을 켜세요.", kSecondary);
    return;
  }
  const std::size_t per_row = tiles_per_row(ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kTileGap, kTileGap));
  for (std::size_t i = 0; i < hosts.size(); i += per_row) {
    ImGui::PushID(static_cast<int>(i));
    for (std::size_t j = i; j < std::min(hosts.size(), i + per_row); ++j) {
      if (j != i) ImGui::SameLine();
      host_tile(s, hosts[j], my_id, actions);
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

}  // namespace

std::size_t tiles_per_row(float available_width) {
  const float fit = std::floor((available_width + kTileGap) / (kTileWidth + kTileGap));
  return fit >= 1 ? static_cast<std::size_t>(fit) : 1;
}

std::string counts_line(const AppState& s) {
  if (!account_view(s)) return "로그인하면 등록된 컴퓨터가 여기에 보입니다";
  const auto online = std::count_if(s.hosts.begin(), s.hosts.end(), [](const api::Host& h) { return h.online; });
  return "내 컴퓨터와 공유받은 컴퓨터 · " + std::to_string(s.hosts.size()) + "대 중 " + std::to_string(online) +
         "대 온라인";
}

std::uint32_t my_user_id(const AppState& s) { return s.demo ? 1 : s.config.user_id; }

std::string owner_line(const api::Host& host, std::uint32_t my_id) {
  if (host.is_self) return "이 컴퓨터";
  if (my_id != 0 && my_id == host.user.id) return "내 컴퓨터";
  if (host.user.id != 0 || !host.user.name.empty()) return core::name_with_id(host.user.name, host.user.id);
  return "공유된 컴퓨터";
}

std::string connect_label(const api::Host& host) {
  if (host.is_self) return "호스팅 중";
  if (!host.online) return "오프라인";
  if (host.engine_up == false) return "로그인 대기 중";
  return host.owner_key.empty() ? "접속" : "바로 접속";
}

bool connect_enabled(const api::Host& host) { return host.online && !host.is_self && host.engine_up != false; }

TileColours tile_colours(const api::Host& host) {
  if (!host.online) return {0x373c48, 0x20232c};
  const std::uint32_t accent = palette_colour(host.name);
  std::uint32_t band = 0;
  for (int shift : {16, 8, 0}) {
    const double channel = static_cast<double>((accent >> shift) & 0xFF) * 0.45;
    band |= static_cast<std::uint32_t>(std::clamp(channel, 0.0, 255.0)) << shift;
  }
  return {accent, band};
}

void computers_tab(AppState& s, std::vector<UiAction>& actions) {
  computers_header(s, actions);
  space(12);
  text(counts_line(s), kSecondary);
  space(10);
  connect_by_id_card(s, actions);
  space(16);
  const std::string needle = core::unicode_lower(core::trim_white_space(s.search));
  const std::vector<api::Host> hosts = filter_hosts(s.hosts, needle);
  ImGui::BeginChild("##computers", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  computers_page(s, hosts, needle, my_user_id(s), actions);
  ImGui::EndChild();
}

}  // namespace ui::pages
