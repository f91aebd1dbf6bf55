// The message windows: what's new, the server notice banner and the already-running page.
#pragma once

#include <string>
#include <string_view>

#include "ui/app_state.h"

namespace ui::pages {

// The what's-new window's content; sets `dismissed` on "확인".
void whats_new_window(AppState& state, const WhatsNew& whats_new, bool& dismissed);
// The banner's content, `icon` "⛔" or "⚠".
void notice_banner(AppState& state, const DowntimeNotice& notice, std::string_view icon);
// The page shown beside another user's instance.
void already_running_page(AppState& state, const std::string& notice);

}  // namespace ui::pages
