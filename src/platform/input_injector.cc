#include "platform/input_injector.h"

#include <algorithm>
#include <array>

namespace platform {

std::pair<std::int32_t, std::int32_t> normalised_pointer(std::int32_t x, std::int32_t y, std::int32_t width,
                                                         std::int32_t height) {
  const std::int64_t w = width < 2 ? 1 : width;
  const std::int64_t h = height < 2 ? 1 : height;
  const std::int64_t cx = std::clamp<std::int64_t>(x, 0, w - 1);
  const std::int64_t cy = std::clamp<std::int64_t>(y, 0, h - 1);
  return {static_cast<std::int32_t>(cx * 65535 / w), static_cast<std::int32_t>(cy * 65535 / h)};
}

std::int32_t pixel_of_normalised(std::int32_t normalised, std::int32_t size) {
  return static_cast<std::int32_t>((std::int64_t{normalised} * size + 32767) / 65535);
}

bool is_extended_key(std::uint16_t vk) {
  return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 91 || vk == 92 || vk == 111 || vk == 163 ||
         vk == 165;
}

std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t vk) {
  // Keysym values from X11/keysymdef.h; kept as numbers so that no X header is needed here.
  if (vk >= 'A' && vk <= 'Z') return 'a' + (vk - 'A');
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);  // F1..F24
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);  // numpad 0..9
  struct Entry {
    std::uint16_t vk;
    std::uint32_t keysym;
  };
  static constexpr std::array<Entry, 57> table{{
      {0x08, 0xff08},  // Back -> BackSpace
      {0x09, 0xff09},  // Tab
      {0x0C, 0xff0b},  // Clear
      {0x0D, 0xff0d},  // Return
      {0x10, 0xffe1},  // Shift -> Shift_L
      {0x11, 0xffe3},  // Control -> Control_L
      {0x12, 0xffe9},  // Menu -> Alt_L
      {0x13, 0xff13},  // Pause
      {0x14, 0xffe5},  // Capital -> Caps_Lock
      {0x15, 0xff31},  // Kana/Hangul -> Hangul
      {0x19, 0xff34},  // Hanja -> Hangul_Hanja
      {0x1B, 0xff1b},  // Escape
      {0x20, 0x0020},  // space
      {0x21, 0xff55},  // Prior
      {0x22, 0xff56},  // Next
      {0x23, 0xff57},  // End
      {0x24, 0xff50},  // Home
      {0x25, 0xff51},  // Left
      {0x26, 0xff52},  // Up
      {0x27, 0xff53},  // Right
      {0x28, 0xff54},  // Down
      {0x2C, 0xff61},  // Snapshot -> Print
      {0x2D, 0xff63},  // Insert
      {0x2E, 0xffff},  // Delete
      {0x5B, 0xffeb},  // LWin -> Super_L
      {0x5C, 0xffec},  // RWin -> Super_R
      {0x5D, 0xff67},  // Apps -> Menu
      {0x6A, 0xffaa},  // Multiply -> KP_Multiply
      {0x6B, 0xffab},  // Add -> KP_Add
      {0x6C, 0xffac},  // Separator -> KP_Separator
      {0x6D, 0xffad},  // Subtract -> KP_Subtract
      {0x6E, 0xffae},  // Decimal -> KP_Decimal
      {0x6F, 0xffaf},  // Divide -> KP_Divide
      {0x90, 0xff7f},  // Num_Lock
      {0x91, 0xff14},  // Scroll_Lock
      {0xA0, 0xffe1},  // LShift -> Shift_L
      {0xA1, 0xffe2},  // RShift -> Shift_R
      {0xA2, 0xffe3},  // LControl -> Control_L
      {0xA3, 0xffe4},  // RControl -> Control_R
      {0xA4, 0xffe9},  // LMenu -> Alt_L
      {0xA5, 0xffea},  // RMenu -> Alt_R
      {0xBA, 0x003b},  // OEM_1 -> semicolon
      {0xBB, 0x003d},  // OEM_PLUS -> equal
      {0xBC, 0x002c},  // OEM_COMMA -> comma
      {0xBD, 0x002d},  // OEM_MINUS -> minus
      {0xBE, 0x002e},  // OEM_PERIOD -> period
      {0xBF, 0x002f},  // OEM_2 -> slash
      {0xC0, 0x0060},  // OEM_3 -> grave
      {0xDB, 0x005b},  // OEM_4 -> bracketleft
      {0xDC, 0x005c},  // OEM_5 -> backslash
      {0xDD, 0x005d},  // OEM_6 -> bracketright
      {0xDE, 0x0027},  // OEM_7 -> apostrophe
      {0xE2, 0x005c},  // OEM_102 -> backslash
      {0x1C, 0xff23},  // Convert -> Henkan
      {0x1D, 0xff22},  // NonConvert -> Muhenkan
      {0x2F, 0xff6a},  // Help
      {0x5F, 0x1008ff2f},  // Sleep -> XF86Sleep
  }};
  for (const Entry& e : table)
    if (e.vk == vk) return e.keysym;
  return std::nullopt;
}

std::int32_t wheel_notches(std::int32_t& carry, std::int32_t delta) {
  const std::int64_t total = std::int64_t{carry} + delta;
  const std::int64_t notches = total / 120;  // towards zero: the remainder keeps the sign
  carry = static_cast<std::int32_t>(total - notches * 120);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(notches, -kMaxWheelNotches, kMaxWheelNotches));
}

}  // namespace platform
