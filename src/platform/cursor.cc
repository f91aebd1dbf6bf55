#include "platform/cursor.h"

#include <array>

namespace platform {

std::uint8_t cursor_shape_of_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::uint8_t code;
  };
  static constexpr std::array<Entry, 38> table{{
      {"left_ptr", 1},          {"default", 1},           {"arrow", 1},
      {"xterm", 2},             {"text", 2},              {"ibeam", 2},
      {"hand1", 3},             {"hand2", 3},             {"pointer", 3},
      {"watch", 4},             {"wait", 4},
      {"crosshair", 5},         {"cross", 5},             {"tcross", 5},
      {"sb_h_double_arrow", 6}, {"ew-resize", 6},         {"col-resize", 6},
      {"sb_v_double_arrow", 7}, {"ns-resize", 7},         {"row-resize", 7},
      {"nwse-resize", 8},       {"size_fdiag", 8},        {"top_left_corner", 8}, {"bottom_right_corner", 8},
      {"nesw-resize", 9},       {"size_bdiag", 9},        {"top_right_corner", 9}, {"bottom_left_corner", 9},
      {"fleur", 10},            {"move", 10},             {"all-scroll", 10},
      {"not-allowed", 11},      {"crossed_circle", 11},   {"no-drop", 11},          {"forbidden", 11},
      {"progress", 12},         {"left_ptr_watch", 12},   {"half-busy", 12},
  }};
  for (const Entry& e : table)
    if (e.name == name) return e.code;
  return 1;
}

}  // namespace platform
