// The message box's own dialog on X11, for a desktop without a dialog program: a small window whose
// text is drawn with Xft in a font that has Hangul (x11::kTextFont), wrapped to fit the screen,
// with one OK button. A dialog of the X toolkit's (xmessage) draws with the server's core fonts,
// which seldom have Hangul, on one line however long.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

// Breaks `text` into lines no wider than `width` as `measure` gives a line's width: at the text's
// own line breaks, else at the last space that keeps a line within the width (the space goes),
// else, for a word wider than a line, between two characters.
std::vector<std::string> wrap_text(std::string_view text, int width,
                                   const std::function<int(std::string_view)>& measure);

// Shows `text` in a dialog titled `caption` on `display` (empty: DISPLAY) and returns when it is
// closed: its button, Enter, Escape, or the window manager's close. False at once when the display
// or a font cannot be opened.
bool show_message_dialog(const std::string& display, std::string_view caption, std::string_view text);

}  // namespace platform::x11
