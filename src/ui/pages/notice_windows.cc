#include "ui/pages/notice_windows.h"

#include <algorithm>

#include <imgui.h>

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/frame.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

// Points of space between the last item and the next (instead of the item spacing).
void gap(float points) { space(points - ImGui::GetStyle().ItemSpacing.y); }

}  // namespace

std::string changelog_address(std::string_view server_url) { return core::server_base(server_url) + "/changelog"; }

void whats_new_window(AppState& s, const WhatsNew& w, bool& dismissed) {
  text_wrapped("Quillmere가 업데이트되었습니다!", kText, 22, true);
  if (!w.date.empty()) text(w.date, kSecondary);
  gap(14);
  text("주요 변경", kAccent, kBodySize, true);
  gap(4);
  // The blurb's line breaks start new lines (a line break drawn as text would show as a box).
  std::string_view rest = w.text;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text_wrapped(line, kText);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  gap(18);
  if (button(s, "all_changes", "모든 변경 보기")) (void)open_web_address(s, changelog_address(s.config.server_url));
  ImGui::SameLine();
  if (button(s, "ok", "확인", primary_look())) dismissed = true;
}

std::string_view notice_icon(std::uint8_t level) { return level >= 2 ? "⛔" : "⚠"; }

bool notice_has_link(const DowntimeNotice& n) {
  return !core::trim_white_space(n.link_title).empty() && !core::trim_white_space(n.link_url).empty();
}

void notice_banner(AppState& s, const DowntimeNotice& n, std::string_view icon) {
  ImGui::AlignTextToFramePadding();
  text(std::string(icon) + " " + n.title, kWhite, kBodySize, true);
  ImGui::SameLine();
  // The message wraps short of the link button, so that a long one never pushes the button off
  // the banner.
  const bool link = notice_has_link(n);
  float reserve = 0;
  if (link)
    reserve = text_size(n.link_title).x + 2 * ImGui::GetStyle().FramePadding.x + 2 + ImGui::GetStyle().ItemSpacing.x;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x - reserve, 40.0f));
  text_wrapped(n.message, 0xf5f5f5);
  ImGui::PopTextWrapPos();
  if (link) {
    ImGui::SameLine();
    // The title is the server's text: drawn as the label, never part of the widget's identity.
    if (button(s, "notice_link", n.link_title)) (void)open_web_address(s, n.link_url);
  }
}

void already_running_page(AppState& s, const std::string& notice) {
  text("Quillmere가 이미 실행 중입니다", kText, 24, true);
  gap(10);
  text_wrapped(notice, kSecondary);
  gap(18);
  if (button(s, "close", "닫기", primary_look())) s.tk().viewport(ViewportCommand::Close);
}

void warning_line(std::uint32_t rgb, std::string_view value) {
  text("⚠", rgb, 18);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text(value, rgb, ImGui::GetFontSize(), true);
}

void waiting_label() { text(kWaitingText, 0xa0a0a0, ImGui::GetFontSize()); }

}  // namespace ui::pages
