#include "ui/pages/notice_windows.h"

#include "ui/pages/widgets.h"

namespace ui::pages {

void whats_new_window(AppState& s, const WhatsNew& whats_new, bool& dismissed) {
  text_wrapped(whats_new.text, kText);
  if (button(s, "ok", "확인", primary_look())) dismissed = true;
}

void notice_banner(AppState&, const DowntimeNotice& notice, std::string_view icon) {
  text(std::string(icon) + " " + notice.title, kWhite, kBodySize, true);
  text_wrapped(notice.message, 0xf5f5f5);
}

void already_running_page(AppState&, const std::string& notice) { text_wrapped(notice, kSecondary); }

}  // namespace ui::pages
