// Small pieces that show a message and let the user act on it: the what's-new content, the server
// notice banner and the already-running page of the main window, and the warning line and the
// waiting label that the viewer window shows too. Texts from the server are drawn as text. GUI
// thread only; an ImGui frame must be open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/app_state.h"

namespace ui::pages {

// The what's-new content; sets `dismissed` when "확인" is pressed. "모든 변경 보기" opens the server's
// changelog page and leaves the window open.
void whats_new_window(AppState& state, const WhatsNew& whats_new, bool& dismissed);
// The changelog page of a server address.
std::string changelog_address(std::string_view server_url);

// The server notice: "{icon} {title}", the message, and a button for its link when both the link
// title and the link address are not blank; `icon` is "⛔" or "⚠" (notice_icon).
void notice_banner(AppState& state, const DowntimeNotice& notice, std::string_view icon);
// The icon of a notice level: "⛔" for 2 and above, else "⚠".
std::string_view notice_icon(std::uint8_t level);
// Whether the notice has a link button.
bool notice_has_link(const DowntimeNotice& notice);

// The whole window beside another user's instance; "닫기" asks the window to close.
void already_running_page(AppState& state, const std::string& notice);

// One row: "⚠" at 18 in `rgb` (0xRRGGBB), then the text, strong, in the same colour.
void warning_line(std::uint32_t rgb, std::string_view value);
// The text shown in place of the remote picture while none has arrived, drawn at the cursor.
inline constexpr std::string_view kWaitingText = "원격 화면을 기다리는 중…";
void waiting_label();

}  // namespace ui::pages
