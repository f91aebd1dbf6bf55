#include "platform/message_box.h"

#include "platform/win/win_util.h"

namespace platform {

void show_message_box(std::string_view caption, std::string_view text, MessageIcon icon) {
  const UINT style = MB_OK | MB_SETFOREGROUND | (icon == MessageIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION);
  ::MessageBoxW(nullptr, win::wide(text).c_str(), win::wide(caption).c_str(), style);
}

}  // namespace platform
