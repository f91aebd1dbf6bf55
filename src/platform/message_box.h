// Modal message boxes without an owner window.
#pragma once

#include <string_view>

namespace platform {

enum class MessageIcon { Information, Warning };

// Shows the text in a dialog with an OK button and returns when it is closed. With no display (or
// one that cannot be opened) the box is written to standard error instead and the call returns at
// once, so a run without a desktop never blocks.
void show_message_box(std::string_view caption, std::string_view text, MessageIcon icon);

}  // namespace platform
