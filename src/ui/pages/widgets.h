// The look every page of the main window shares: colours, text sizes, the name palette, and the
// small widgets the GUI toolkit lacks (a std::string text field, a card that grows with its
// content, a hyperlink, buttons and texts with symbols beyond the toolkit's 16-bit characters).
//
// Text from outside (host names, descriptions, notices, errors, account names) is always drawn as
// text: never as a format string and never inside a widget label, where "##" would change it.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/app_state.h"
#include "ui/gui_window.h"

namespace ui::pages {

// Colours, 0xRRGGBB.
inline constexpr std::uint32_t kPageFill = 0x101218;
inline constexpr std::uint32_t kCardFill = 0x1a1d25;
inline constexpr std::uint32_t kCardHover = 0x222631;
inline constexpr std::uint32_t kSideFill = 0x0a0c11;
inline constexpr std::uint32_t kText = 0xe6e8ee;
inline constexpr std::uint32_t kSecondary = 0x9aa1b2;
inline constexpr std::uint32_t kMuted = 0x6b7280;
inline constexpr std::uint32_t kAccent = 0x3b82f6;
inline constexpr std::uint32_t kAccentHover = 0x609bfa;
inline constexpr std::uint32_t kSuccess = 0x22c55e;
inline constexpr std::uint32_t kAmber = 0xf59e0b;
inline constexpr std::uint32_t kError = 0xef4444;
inline constexpr std::uint32_t kWhite = 0xffffff;

// Text sizes in points.
inline constexpr float kBodySize = 15;
inline constexpr float kSmallSize = 12.5f;
inline constexpr float kTitleSize = 28;
inline constexpr float kSectionTitleSize = 17;

ImU32 colour(std::uint32_t rgb, std::uint8_t alpha = 255);
ImVec4 colour4(std::uint32_t rgb, std::uint8_t alpha = 255);

// 32-bit FNV-1a over the bytes.
std::uint32_t fnv1a(std::string_view bytes);
// The name palette: #4f46e5, #0e7490, #be185d, #15803d, #b45309, #2563eb, picked by the name's
// FNV-1a mod 6; an empty name picks entry 1.
inline constexpr std::uint32_t kNamePalette[6] = {0x4f46e5, 0x0e7490, 0xbe185d, 0x15803d, 0xb45309, 0x2563eb};
std::size_t palette_index(std::string_view name);
std::uint32_t palette_colour(std::string_view name);
// The avatar's letters: the upper-case form of the name's first character (all of it when
// upper-casing gives more than one), "?" for an empty name.
std::string avatar_letter(std::string_view name);

// Outside text made drawable as typed: invalid UTF-8 and control characters other than line
// breaks and tabs become U+FFFD.
std::string shown_text(std::string_view text);

// The fonts of the main window's sizes (body 15 with all of Korean; the others baked from the
// window's own texts, `window_texts`).
FontPlan main_window_font_plan();
const std::vector<std::string>& window_texts();

// Texts drawn as items (current cursor), in a colour, at a size; wrapped at the current wrap
// position with `wrapped`. Characters the baked font of that size lacks come from the body font.
void text(std::string_view s, std::uint32_t rgb = kText, float size = kBodySize, bool bold = false);
void text_wrapped(std::string_view s, std::uint32_t rgb = kSecondary, float size = kBodySize, bool bold = false);
// The size `s` takes when drawn (wrapped at `wrap` when it is above 0).
ImVec2 text_size(std::string_view s, float size = kBodySize, bool bold = false, float wrap = 0);
// Draws `s` onto a draw list at `pos`; `clip` (min x, min y, max x, max y) cuts it off.
void draw_text(ImDrawList* list, ImVec2 pos, std::string_view s, std::uint32_t rgb, float size = kBodySize,
               bool bold = false, float wrap = 0, const ImVec4* clip = nullptr, std::uint8_t alpha = 255);

// `points` of space below the last item (beside the toolkit's own item spacing).
void space(float points);
// A 10 x 10 area with a dot of radius 4 at its centre; the next item follows on the same line.
void status_dot(std::uint32_t rgb);

// A symbol beyond U+FFFF (the labels' emoji) as a texture, rasterised once per window; 0 when it
// cannot be made.
TextureId symbol_texture(AppState& state, char32_t code_point);
// Draws that symbol into a square, tinted.
void draw_symbol(AppState& state, ImDrawList* list, char32_t code_point, ImVec2 min, float size, ImU32 tint);
// Splits a label that starts with such a symbol (and a space) into the symbol and the rest.
std::pair<char32_t, std::string_view> leading_symbol(std::string_view label);

struct ButtonLook {
  std::uint32_t fill = 0x222631;
  std::uint32_t hover = 0x2c313e;
  std::uint32_t active = 0x343a4a;
  std::uint32_t text = kText;
  std::uint32_t disabled_fill = 0x222631;
  std::uint32_t disabled_text = kSecondary;
  bool outline = true;  // 1 px #484f60, #6e7891 under the pointer
  bool bold = false;
  float text_size = kBodySize;
  ImVec2 size{0, 0};  // 0: fits the label (at least 30 high); a negative width fills the row
  ImVec2 padding{14, 7};
  float radius = 8;
  bool enabled = true;
  bool hand = false;  // the pointer becomes a hand over an enabled button
};
ButtonLook primary_look();
// A button; its label may start with a symbol beyond U+FFFF. The identity comes from `id` (not
// from the label). True on a click of an enabled button.
bool button(AppState& state, std::string_view id, std::string_view label, const ButtonLook& look = {});
// A text that acts as a link: underlined under the pointer, a pointing hand; true on a click.
bool hyperlink(std::string_view id, std::string_view label, std::uint32_t rgb = kAccent, float size = kBodySize);

// A check box with its label (wrapping at the end of the row; bold for strong labels); the box
// and the label both toggle it. True when the user changed it in this frame.
bool checkbox(std::string_view id, std::string_view label, bool& value, bool bold = false, bool enabled = true);
// A radio button; true when clicked (the caller changes the value).
bool radio(std::string_view id, std::string_view label, bool selected, bool enabled = true);

struct FieldLook {
  float width = 0;  // 0: the rest of the row
  ImVec2 padding{10, 6};
  ImGuiInputTextFlags flags = 0;
  float multiline_height = 0;  // above 0: a multi-line field of that height
};
// A text field bound to a std::string (it grows as the user types); the hint shows while it is
// empty and may start with a symbol beyond U+FFFF. True when the text changed in this frame.
bool input_text(AppState& state, std::string_view id, std::string& value, std::string_view hint = {},
                const FieldLook& look = {});

// A frame behind content of any height (measured, then the background drawn behind it). Cards do
// not nest. Inside, items take the card's inner width and text wraps at it.
struct CardLook {
  std::uint32_t fill = kCardFill;
  float radius = 12;
  ImVec2 padding{20, 16};
  float width = 0;      // 0: the available width
  float max_width = 0;  // above 0: the width is capped there
};
void begin_card(const CardLook& look = {});
void end_card();
// The inner width of the open card.
float card_inner_width();
// The section card of the host, settings and guide pages: fill #1a1d25, margins 20 x 16, radius
// 12, at most 860 wide, the title at 17 strong and 4 points under it; 12 points to the next card.
void section_card(std::string_view title, const std::function<void()>& body);
// A web address as a link that opens it, and a "복사" button that puts it on the clipboard.
void link_copy_row(AppState& state, std::string_view id, const std::string& url);

// For tests that click: where the buttons, links and fields were drawn, by their id, and in which
// frame. Nothing is recorded until it is switched on.
struct WidgetRect {
  ImVec2 min, max;
  int frame = -1;
};
void record_widget_rects(bool on);
// The rectangle of the widget drawn with this id in the current frame (after it ended: in that
// frame); none when it was not drawn then.
std::optional<WidgetRect> widget_rect(std::string_view id);
void note_widget_rect(std::string_view id);  // the last item's rectangle under `id`

}  // namespace ui::pages
