#include "ui/pages/central_page.h"

#include "core/helpers.h"
#include "core/json_node.h"
#include "core/unicode.h"
#include "ui/frame.h"
#include "ui/pages/cctv_page.h"
#include "ui/pages/computers_page.h"
#include "ui/pages/guide_page.h"
#include "ui/pages/host_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

std::optional<core::json::Node> as_node(const settings::Config& c) {
  auto text = settings::config_to_json(c);
  if (!text) return std::nullopt;
  auto node = core::json::parse_node(*text);
  if (!node) return std::nullopt;
  return std::move(*node);
}

// The body of a tab in a vertical scroll area that takes the rest of the panel.
template <typename Body>
void scroll_area(const char* id, Body&& body) {
  ImGui::BeginChild(id, ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  body();
  ImGui::EndChild();
}

}  // namespace

void page_heading(std::string_view title, std::string_view subtitle) {
  text(title, kText, kTitleSize, true);
  if (!subtitle.empty()) text(subtitle, kSecondary);
  space(12);
}

core::Status save_page_changes(AppState& s, const settings::Config& before) {
  auto old_node = as_node(before);
  auto new_node = as_node(s.config);
  if (!old_node || !new_node || !new_node->as_object()) return core::invalid_data("설정을 기록할 수 없습니다");
  std::vector<core::json::Node::Member> changed;
  for (const auto& member : *new_node->as_object()) {
    const core::json::Node* was = old_node->get(member.key);
    if (was == nullptr || !(*was == member.value)) changed.push_back(member);
  }
  if (changed.empty()) return {};
  const settings::Config mine = s.config;
  return s.svc().update_config([&](settings::Config& file) {
    auto file_node = as_node(file);
    if (!file_node) {
      file = mine;
      return;
    }
    for (const auto& member : changed) file_node->set(member.key, member.value);
    auto merged = settings::read_config_json(file_node->compact());
    file = merged ? *merged : mine;
  });
}

void save_changed_page(AppState& s, const settings::Config& before) {
  if (s.demo) return;
  const core::Status saved = save_page_changes(s, before);
  if (!saved) set_status_message(s, "설정을 저장하지 못했습니다: " + saved.error().message, true);
}

void central_page(AppState& s, std::vector<UiAction>& actions) {
  switch (s.tab) {
    case kTabCctv:
      cctv_tab(s, actions);
      break;
    case kTabHost: {
      page_heading("호스트", "이 컴퓨터를 온라인 목록에 올려 다른 곳에서 접속할 수 있게 합니다");
      const settings::Config before = s.config;
      bool changed = false;
      scroll_area("##host_page", [&] { host_page(s, changed, actions); });
      if (changed) {
        s.last_heartbeat.reset();
        save_changed_page(s, before);
      }
      break;
    }
    case kTabSettings: {
      page_heading("설정");
      const settings::Config before = s.config;
      bool changed = false;
      scroll_area("##settings_page", [&] { settings_page(s, changed, actions); });
      if (changed) save_changed_page(s, before);
      break;
    }
    case kTabGuide: {
      page_heading("사용 안내", "처음 쓰는 순서와, 컴퓨터가 목록에 안 보일 때 확인할 것");
      const GuideInput input{core::server_base(s.config.server_url),
                             s.demo || !s.config.session_id.empty(), s.config.host_enabled, hosting_now(s)};
      scroll_area("##guide_page", [&] { guide_page(s, input); });
      break;
    }
    default:
      computers_tab(s, actions);
      break;
  }
}

}  // namespace ui::pages
