#include "ui/pages/cctv_page.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

#include "core/helpers.h"
#include "ui/cctv.h"
#include "ui/frame.h"
#include "ui/host_list.h"
#include "ui/pages/cctv_tile.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

constexpr std::uint32_t kEmptyCell = 0x0a0b0e;
constexpr std::uint32_t kEmptyCellText = 0x3c3c3c;
const char* const kFullViewHint = "창 전체 보기를 켜고 끕니다 (F11 또는 Ctrl+Shift+W, 끝낼 때는 Esc)";

// Keeps the CCTV settings of the window's record in config.json (not in demo mode).
void save_cctv_settings(AppState& s) {
  const settings::Config& c = s.config;
  (void)change_config(s, [grid = c.cctv_grid, hidden = c.cctv_hidden, osd = c.cctv_osd,
                          cycle = c.cctv_cycle_secs](settings::Config& to) {
    to.cctv_grid = grid;
    to.cctv_hidden = hidden;
    to.cctv_osd = osd;
    to.cctv_cycle_secs = cycle;
  });
}

// Between two groups of the controls row: a bar on the same line, or a new line when the next group
// (`next` points wide) would not fit in the rest of this one, so that no control is pushed out of
// a narrow window.
void group_separator(float next) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line_end = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float after = ImGui::GetItemRectMax().x + 2 * style.ItemSpacing.x + ImGui::CalcTextSize("|").x;
  if (after + style.ItemSpacing.x + next > line_end) return;
  ImGui::SameLine();
  text("|", 0x3c3f4a);
  ImGui::SameLine();
}

// The width of a button with this label, as `button` draws it (its padding and outline).
float button_width(std::string_view label) { return text_size(label).x + 2 * ImGui::GetStyle().FramePadding.x + 18; }

void secondary(const std::string& t) { text(t, kSecondary); }

// A check box in the window's own style, its label drawn as text (names from outside never reach a
// widget label).
bool tick_box(const std::string& id, const std::string& label, bool& value) {
  ImGui::AlignTextToFramePadding();
  return ui::pages::checkbox(id, label, value);
}

void hover_text(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

bool pressed(int key, bool repeat = false) { return ImGui::IsKeyPressed(key, repeat); }

// Step 2: keys, only while no widget wants the keyboard.
void keys(AppState& s) {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.WantCaptureKeyboard) return;
  if (pressed(GLFW_KEY_ESCAPE)) {
    if (s.cctv_single) s.cctv_single.reset();
    else if (s.cctv_full) cctv_set_full(s, false);
  }
  if (pressed(GLFW_KEY_F11) || (io.KeyCtrl && io.KeyShift && !io.KeyAlt && pressed(GLFW_KEY_W)))
    cctv_set_full(s, !s.cctv_full);
  const bool left = pressed(GLFW_KEY_LEFT, true), right = pressed(GLFW_KEY_RIGHT, true);
  if (right) cctv_step(s, 1);
  else if (left) cctv_step(s, -1);
  if (s.cctv_single) return;
  for (std::uint32_t d = 0; d <= 4; ++d) {
    if (!pressed(GLFW_KEY_0 + static_cast<int>(d)) && !pressed(GLFW_KEY_KP_0 + static_cast<int>(d))) continue;
    s.config.cctv_grid = d;
    s.cctv_page = 0;
    save_cctv_settings(s);
  }
}

// Step 3: the node picker window.
void node_picker(AppState& s) {
  const std::vector<api::Host> visible = visible_hosts(s);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - 24, vp->Pos.y + 90), ImGuiCond_Always, ImVec2(1, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(340, 0), ImVec2(340, FLT_MAX));
  bool open = true;
  const bool shown = ImGui::Begin("CCTV에 보일 컴퓨터", &open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove);
  bool changed = false;
  auto& hidden = s.config.cctv_hidden;
  if (shown) {
    if (button(s, "cctv_pick_all", "모두 선택")) {
      hidden.clear();
      changed = true;
    }
    ImGui::SameLine();
    if (button(s, "cctv_pick_none", "모두 해제")) {
      hidden.clear();
      for (const auto& h : visible) hidden.push_back(h.peer_id);
      changed = true;
    }
    ImGui::SameLine();
    if (button(s, "cctv_pick_online", "온라인만")) {
      hidden.clear();
      for (const auto& h : visible)
        if (!h.online) hidden.push_back(h.peer_id);
      changed = true;
    }
    ImGui::Separator();
    const float rows = static_cast<float>(visible.size()) * ImGui::GetFrameHeightWithSpacing();
    ImGui::BeginChild("##picker_rows", ImVec2(0, std::min(rows, 360.0f)));
    const std::uint32_t me = my_user_id(s);
    for (const api::Host& h : visible) {
      const bool was_hidden = std::find(hidden.begin(), hidden.end(), h.peer_id) != hidden.end();
      bool ticked = !was_hidden;
      const std::string label = std::string(h.online ? "●" : "○") + " " + h.name + "  ·  " +
                                core::host_owner_label(h.user.id, h.user.name, me, false);
      if (tick_box("cctv_pick_" + h.peer_id, label, ticked)) {
        std::erase(hidden, h.peer_id);
        if (!ticked) hidden.push_back(h.peer_id);
        changed = true;
      }
    }
    ImGui::EndChild();
  }
  ImGui::End();
  if (!open) s.cctv_picker_open = false;
  if (changed) {
    s.cctv_page = 0;
    save_cctv_settings(s);
  }
}

void full_view_button(AppState& s, const char* on_label) {
  if (button(s, "cctv_full_view", s.cctv_full ? on_label : "⛶ 전체 보기 (F11)")) cctv_set_full(s, !s.cctv_full);
  hover_text(kFullViewHint);
}

std::string cycle_label(std::uint32_t secs) { return secs == 0 ? "끔" : std::to_string(secs) + "초"; }

// The rotation drop-down; true when another interval was chosen.
bool rotation_choice(AppState& s) {
  bool changed = false;
  // As wide as its widest choice with the arrow beside it: no choice is cut.
  float widest = 0;
  for (std::uint32_t secs : {0u, 10u, 30u, 60u}) widest = std::max(widest, ImGui::CalcTextSize(cycle_label(secs).c_str()).x);
  ImGui::SetNextItemWidth(widest + ImGui::GetFrameHeight() + 2 * ImGui::GetStyle().FramePadding.x + 4);
  if (ImGui::BeginCombo("##cctv_cycle", cycle_label(s.config.cctv_cycle_secs).c_str())) {
    for (std::uint32_t secs : {0u, 10u, 30u, 60u}) {
      const bool current = secs == s.config.cctv_cycle_secs;
      if (ImGui::Selectable(cycle_label(secs).c_str(), current) && !current) {
        s.config.cctv_cycle_secs = secs;
        s.last_rotation = s.now();
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

// Step 5: the grid's controls row; true when a setting changed.
bool grid_controls(AppState& s, std::size_t shown, std::size_t visible, std::uint64_t pages) {
  bool changed = false;
  secondary("화면 분할");
  static const char* const kLayouts[] = {"자동", "1×1", "2×2", "3×3", "4×4"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    ImGui::SameLine();
    const ImVec2 size = ImGui::CalcTextSize(kLayouts[i]);
    if (ImGui::Selectable(kLayouts[i], s.config.cctv_grid == i, 0, size)) {
      s.config.cctv_grid = i;
      s.cctv_page = 0;
      changed = true;
    }
  }
  const std::string picker = "노드 선택 (" + std::to_string(shown) + "/" + std::to_string(visible) + ")";
  group_separator(button_width(picker));
  if (button(s, "cctv_picker", picker)) s.cctv_picker_open = !s.cctv_picker_open;
  group_separator(26 + text_size("이름·시간 표시").x);
  changed |= tick_box("cctv_osd", "이름·시간 표시", s.config.cctv_osd);
  group_separator(text_size("순환").x + 90);
  secondary("순환");
  ImGui::SameLine();
  changed |= rotation_choice(s);
  if (pages > 1) {
    group_separator(button_width("◀") * 2 + text_size("00 / 00").x + 2 * ImGui::GetStyle().ItemSpacing.x);
    if (button(s, "cctv_page_back", "◀")) cctv_step(s, -1);
    hover_text("이전 페이지 (←)");
    ImGui::SameLine();
    const std::string label = std::to_string(s.cctv_page % pages + 1) + " / " + std::to_string(pages);
    text(label);
    ImGui::SameLine();
    if (button(s, "cctv_page_next", "▶")) cctv_step(s, 1);
    hover_text("다음 페이지 (→)");
  }
  group_separator(button_width(s.cctv_full ? "⛶ 전체 보기 끝내기 (Esc)" : "⛶ 전체 보기 (F11)"));
  full_view_button(s, "⛶ 전체 보기 끝내기 (Esc)");
  return changed;
}

// The rest of the page's rectangle, consumed.
CctvRect take_rest() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f));
  ImGui::Dummy(size);
  return CctvRect{at.x, at.y, at.x + size.x, at.y + size.y};
}

// Step 9: the tile menu.
void tile_menu(const api::Host& h, std::vector<UiAction>& actions, std::optional<std::string>& big,
               std::optional<std::string>& hide) {
  if (!ImGui::BeginPopup("##tile_menu")) return;
  const bool can_connect = h.online && h.engine_up != false;
  if (ImGui::MenuItem("접속 (접속 모드)", nullptr, false, can_connect))
    actions.push_back(action::ConnectControl{clone_host(h)});
  if (ImGui::MenuItem("해상도 골라 접속…", nullptr, false, can_connect))
    actions.push_back(action::ChooseResolution{clone_host(h)});
  if (ImGui::MenuItem("크게 보기")) big = h.peer_id;
  if (ImGui::MenuItem("CCTV에서 숨기기")) hide = h.peer_id;
  ImGui::EndPopup();
}

// Steps 4 to 6: the grid page.
void grid_page(AppState& s, std::vector<UiAction>& actions) {
  const CctvPageSlice slice = cctv_page_slice(s);
  s.cctv_page = slice.page;
  const std::vector<api::Host> visible = visible_hosts(s);
  const std::vector<api::Host> shown = drop_cctv_hidden(visible, s.config.cctv_hidden);
  if (!s.cctv_full) {
    text("CCTV", kText, kTitleSize, true);
    const auto online = std::count_if(shown.begin(), shown.end(), [](const api::Host& h) { return h.online; });
    const std::string counts = "등록된 컴퓨터 " + std::to_string(visible.size()) + "대 중 " +
                               std::to_string(shown.size()) + "대 표시 · " + std::to_string(online) +
                               "대 온라인 · 접속 모드 " + std::to_string(s.remote_targets.size()) +
                               "대 · 이 컴퓨터는 빼고 보여 줍니다 · 타일을 누르면 접속(접속 모드), 오른쪽 클릭은 크게 "
                               "보기 등";
    text_wrapped(counts, kSecondary);
    space(10);
  }
  if (grid_controls(s, shown.size(), visible.size(), slice.pages)) save_cctv_settings(s);
  space(8);
  if (visible.empty()) {
    secondary("볼 컴퓨터가 없습니다. 다른 컴퓨터에서 Quillmere에 로그인하고 호스팅을 켜면 여기에 나타납니다.");
    return;
  }
  if (shown.empty()) {
    secondary("고른 컴퓨터가 없습니다. '노드 선택'에서 볼 컴퓨터를 고르세요.");
    return;
  }

  const CctvRect area = take_rest();
  const float gap = s.cctv_full ? 4.0f : 8.0f;
  const auto n = static_cast<float>(slice.side);
  const float cell_w = (area.width() - (n - 1) * gap) / n, cell_h = (area.height() - (n - 1) * gap) / n;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  std::optional<std::string> big, hide;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  for (std::uint32_t j = 0; j < slice.side * slice.side; ++j) {
    const float x = area.x0 + static_cast<float>(j % slice.side) * (cell_w + gap);
    const float y = area.y0 + static_cast<float>(j / slice.side) * (cell_h + gap);
    const CctvRect cell{x, y, x + cell_w, y + cell_h};
    if (j >= slice.hosts.size()) {
      painter->AddRectFilled(ImVec2(cell.x0, cell.y0), ImVec2(cell.x1, cell.y1), colour(kEmptyCell), 6);
      const ImVec2 ts = text_size("빈 화면", 13);
      draw_text(painter, ImVec2(x + (cell_w - ts.x) / 2, y + (cell_h - ts.y) / 2), "빈 화면", kEmptyCellText, 13);
      continue;
    }
    const api::Host& h = slice.hosts[j];
    draw_cctv_tile(s, painter, cell, h, false);
    ImGui::PushID(h.peer_id.c_str());
    ImGui::SetCursorScreenPos(ImVec2(cell.x0, cell.y0));
    const bool clicked = ImGui::InvisibleButton("##tile", ImVec2(std::max(cell_w, 1.0f), std::max(cell_h, 1.0f)),
                                                ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    if (ImGui::IsItemHovered())
      painter->AddRect(ImVec2(cell.x0, cell.y0), ImVec2(cell.x1, cell.y1), colour(kCctvBlue), 6, 0, 2);
    if (clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) ImGui::OpenPopup("##tile_menu");
    else if (clicked) actions.push_back(action::ConnectControl{clone_host(h)});
    tile_menu(h, actions, big, hide);
    ImGui::PopID();
  }
  ImGui::SetCursorScreenPos(after);
  if (big) {
    s.cctv_single = *big;
    s.last_rotation = s.now();
  }
  if (hide) {
    s.config.cctv_hidden.push_back(*hide);
    save_cctv_settings(s);
  }
}

// Step 8: the single view.
void single_view(AppState& s, std::vector<UiAction>& actions) {
  const std::vector<api::Host> visible = visible_hosts(s);
  const auto it = std::find_if(visible.begin(), visible.end(),
                               [&](const api::Host& h) { return h.peer_id == *s.cctv_single; });
  if (it == visible.end()) {
    s.cctv_single.reset();
    return;
  }
  const api::Host& h = *it;
  bool back = false;
  std::int64_t step = 0;
  if (button(s, "cctv_back", "← 돌아가기 (Esc)")) back = true;
  group_separator(text_size(h.name).x + 160);
  text(h.name);
  ImGui::SameLine();
  secondary(core::host_owner_label(h.user.id, h.user.name, my_user_id(s), false));
  if (auto count = core::connected_count_text(h.players)) {
    ImGui::SameLine();
    secondary(*count);
  }
  group_separator(button_width("◀ 이전") + button_width("다음 ▶") + ImGui::GetStyle().ItemSpacing.x);
  if (button(s, "cctv_previous", "◀ 이전")) step = -1;
  hover_text("←");
  ImGui::SameLine();
  if (button(s, "cctv_next", "다음 ▶")) step = 1;
  hover_text("→");
  group_separator(button_width("📷 스냅샷 저장"));
  const auto tile = s.cctv_tiles.find(h.peer_id);
  const bool has_bytes = tile != s.cctv_tiles.end() && !tile->second.jpeg.empty();
  ButtonLook snapshot_look;
  snapshot_look.enabled = has_bytes;
  if (button(s, "cctv_snapshot", "📷 스냅샷 저장", snapshot_look)) cctv_save_snapshot(s, h);
  group_separator(button_width("접속"));
  ButtonLook connect_look = primary_look();
  connect_look.enabled = h.online && h.engine_up != false;
  if (button(s, "cctv_connect", "접속", connect_look)) actions.push_back(action::ConnectControl{clone_host(h)});
  group_separator(button_width(s.cctv_full ? "⛶ 전체 보기 끝내기" : "⛶ 전체 보기 (F11)"));
  full_view_button(s, "⛶ 전체 보기 끝내기");
  space(6);
  draw_cctv_tile(s, ImGui::GetWindowDrawList(), take_rest(), h, true);
  if (back) s.cctv_single.reset();
  else if (step != 0) cctv_step_single_view(s, step);
}

}  // namespace

void cctv_tab(AppState& s, std::vector<UiAction>& actions) {
  keys(s);
  if (s.cctv_picker_open) node_picker(s);
  if (s.cctv_single) single_view(s, actions);
  else grid_page(s, actions);
}

}  // namespace ui::pages
