#include "ui/pages/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/unicode.h"
#include "ui/frame.h"
#include "ui/gui_window.h"

namespace ui::pages {
namespace {

// Pushes the font for `s` at `size`; a font of another size is scaled to it. Undo with pop_font.
void push_font(std::string_view s, float size, bool bold) {
  ImFont* font = font_for(size, bold, s);
  ImGui::PushFont(font);
  const float base = font->FontSize * ImGui::GetIO().FontGlobalScale;
  if (base > 0 && std::abs(base - size) > 0.01f) ImGui::SetWindowFontScale(size / base);
}

void pop_font() {
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
}

struct OpenCard {
  ImVec2 start;
  float width = 0;
  CardLook look;
};
std::vector<OpenCard>& open_cards() {
  static std::vector<OpenCard> cards;
  return cards;
}

// The width from the cursor to the end of the row: the open card's inner edge, else the window's.
float row_rest() {
  if (open_cards().empty()) return ImGui::GetContentRegionAvail().x;
  const OpenCard& card = open_cards().back();
  return card.start.x + card.width - card.look.padding.x - ImGui::GetCursorScreenPos().x;
}

std::string symbol_name(char32_t cp) {
  char name[32];
  std::snprintf(name, sizeof name, "symbol-%x", static_cast<unsigned>(cp));
  return name;
}

int resize_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* value = static_cast<std::string*>(data->UserData);
    value->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = value->data();
  }
  return 0;
}

// An identity from any bytes: the toolkit's own string hash treats "###" specially.
void push_id(std::string_view id) { ImGui::PushID(static_cast<int>(fnv1a(id))); }

struct Recorder {
  bool on = false;
  std::unordered_map<std::string, WidgetRect> rects;
};
Recorder& recorder() {
  static Recorder r;
  return r;
}

}  // namespace

void record_widget_rects(bool on) {
  recorder().on = on;
  recorder().rects.clear();
}

void note_widget_rect(std::string_view id) {
  if (!recorder().on) return;
  recorder().rects[std::string(id)] = WidgetRect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetFrameCount()};
}

std::optional<WidgetRect> widget_rect(std::string_view id) {
  auto it = recorder().rects.find(std::string(id));
  if (it == recorder().rects.end() || it->second.frame != ImGui::GetFrameCount()) return std::nullopt;
  return it->second;
}

ImU32 colour(std::uint32_t rgb, std::uint8_t alpha) {
  return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

ImVec4 colour4(std::uint32_t rgb, std::uint8_t alpha) {
  return ImGui::ColorConvertU32ToFloat4(colour(rgb, alpha));
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

std::size_t palette_index(std::string_view name) { return name.empty() ? 1 : fnv1a(name) % 6; }

std::uint32_t palette_colour(std::string_view name) { return kNamePalette[palette_index(name)]; }

std::string avatar_letter(std::string_view name) {
  if (name.empty()) return "?";
  std::size_t pos = 0;
  (void)core::next_char(name, pos);
  return core::unicode_upper(shown_text(name.substr(0, pos)));
}

std::string shown_text(std::string_view text) {
  std::string valid = core::is_valid_utf8(text) ? std::string(text) : core::lossy_utf8(text);
  bool controls = false;
  for (unsigned char c : valid) controls |= (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F;
  if (!controls && valid.find("\xC2") == std::string::npos) return valid;
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t c = core::next_char(valid, pos);
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c < 0xA0);
    core::append_utf8(out, control ? core::kReplacementChar : c);
  }
  return out;
}

void text(std::string_view s, std::uint32_t rgb, float size, bool bold) {
  const std::string shown = shown_text(s);
  push_font(shown, size, bold);
  ImGui::PushStyleColor(ImGuiCol_Text, colour4(rgb));
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  pop_font();
}

void text_wrapped(std::string_view s, std::uint32_t rgb, float size, bool bold) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const bool wrap_set = window->DC.TextWrapPos >= 0;
  if (!wrap_set) ImGui::PushTextWrapPos(0);
  text(s, rgb, size, bold);
  if (!wrap_set) ImGui::PopTextWrapPos();
}

ImVec2 text_size(std::string_view s, float size, bool bold, float wrap) {
  const std::string shown = shown_text(s);
  ImFont* font = font_for(size, bold, shown);
  return font->CalcTextSizeA(size, FLT_MAX, wrap, shown.data(), shown.data() + shown.size());
}

void draw_text(ImDrawList* list, ImVec2 pos, std::string_view s, std::uint32_t rgb, float size, bool bold, float wrap,
               const ImVec4* clip, std::uint8_t alpha) {
  const std::string shown = shown_text(s);
  ImFont* font = font_for(size, bold, shown);
  list->AddText(font, size, pos, colour(rgb, alpha), shown.data(), shown.data() + shown.size(), wrap, clip);
}

void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void status_dot(std::uint32_t rgb) {
  const float h = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5, p.y + h / 2), 4, colour(rgb), 16);
  ImGui::SameLine(0, 6);
}

TextureId symbol_texture(AppState& s, char32_t cp) {
  auto it = s.symbol_textures.find(cp);
  if (it != s.symbol_textures.end()) return it->second;
  RgbaPicture picture = symbol_picture(cp, 64);
  const TextureId id = picture.rgba.empty() ? 0 : s.tk().load_texture(symbol_name(cp), picture);
  s.symbol_textures.emplace(cp, id);
  return id;
}

void draw_symbol(AppState& s, ImDrawList* list, char32_t cp, ImVec2 min, float size, ImU32 tint) {
  const TextureId id = symbol_texture(s, cp);
  if (id == 0) return;
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)), min,
                 ImVec2(min.x + size, min.y + size), ImVec2(0, 0), ImVec2(1, 1), tint);
}

std::pair<char32_t, std::string_view> leading_symbol(std::string_view label) {
  if (label.empty()) return {0, label};
  std::size_t pos = 0;
  const char32_t c = core::next_char(label, pos);
  if (c <= 0xFFFF) return {0, label};
  std::string_view rest = label.substr(pos);
  // An emoji variation selector belongs to the symbol.
  if (rest.starts_with("\xEF\xB8\x8F")) rest.remove_prefix(3);
  if (rest.starts_with(" ")) rest.remove_prefix(1);
  return {c, rest};
}

ButtonLook primary_look() {
  ButtonLook look;
  look.fill = kAccent;
  look.hover = kAccentHover;
  look.active = 0x2f6fdc;
  look.text = kWhite;
  look.outline = false;
  return look;
}

bool button(AppState& s, std::string_view id, std::string_view label, const ButtonLook& look) {
  const auto [symbol, rest] = leading_symbol(label);
  const std::string shown = shown_text(rest);
  const ImVec2 ts = text_size(shown, look.text_size, look.bold);
  const float icon = symbol ? look.text_size * 1.15f : 0;
  const float gap = symbol && !shown.empty() ? 6 : 0;
  ImVec2 size = look.size;
  if (size.x == 0) size.x = ts.x + icon + gap + 2 * look.padding.x;
  if (size.x < 0) size.x = std::max(1.0f, row_rest());
  if (size.y == 0) size.y = std::max(30.0f, std::max(ts.y, icon) + 2 * look.padding.y);

  push_id(id);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::InvisibleButton("##button", size);
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  ImGui::PopID();
  note_widget_rect(id);

  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  std::uint32_t fill = look.enabled ? (held ? look.active : hovered ? look.hover : look.fill) : look.disabled_fill;
  list->AddRectFilled(min, max, colour(fill), look.radius);
  if (look.outline)
    list->AddRect(min, max, colour(look.enabled && hovered ? 0x6e7891 : 0x484f60), look.radius, 0, 1);
  const std::uint32_t ink = look.enabled ? look.text : look.disabled_text;
  const float content = icon + gap + ts.x;
  float x = min.x + (size.x - content) / 2;
  if (symbol) {
    draw_symbol(s, list, symbol, ImVec2(x, min.y + (size.y - icon) / 2), icon, colour(ink));
    x += icon + gap;
  }
  const ImVec4 clip(min.x, min.y, max.x, max.y);
  draw_text(list, ImVec2(x, min.y + (size.y - ts.y) / 2), shown, ink, look.text_size, look.bold, 0, &clip);
  if (look.enabled && hovered && look.hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return pressed && look.enabled;
}

bool hyperlink(std::string_view id, std::string_view label, std::uint32_t rgb, float size) {
  const std::string shown = shown_text(label);
  const ImVec2 ts = text_size(shown, size);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  push_id(id);
  const bool pressed = ImGui::InvisibleButton("##link", ImVec2(std::max(ts.x, 1.0f), ts.y));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  note_widget_rect(id);
  ImDrawList* list = ImGui::GetWindowDrawList();
  draw_text(list, min, shown, rgb, size);
  if (hovered) {
    list->AddLine(ImVec2(min.x, min.y + ts.y), ImVec2(min.x + ts.x, min.y + ts.y), colour(rgb), 1);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  return pressed;
}

namespace {

// The box (or circle) and its label, as one clickable item; true on a click.
bool toggle_item(std::string_view id, std::string_view label, bool on, bool round, bool bold, bool enabled) {
  constexpr float kBox = 18;
  constexpr float kGap = 8;
  const std::string shown = shown_text(label);
  const float wrap = std::max(40.0f, row_rest() - kBox - kGap);
  const ImVec2 ts = text_size(shown, kBodySize, bold, wrap);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 size(kBox + kGap + ts.x, std::max(kBox, ts.y));
  push_id(id);
  const bool pressed = ImGui::InvisibleButton("##toggle", size);
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  note_widget_rect(id);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float top = min.y + (std::min(ts.y, ImGui::GetTextLineHeight()) - kBox) / 2;
  const ImVec2 box_min(min.x, std::max(min.y, top));
  const ImVec2 box_max(box_min.x + kBox, box_min.y + kBox);
  const std::uint8_t alpha = enabled ? 255 : 110;
  const ImU32 edge = colour(enabled && hovered ? 0x6e7891 : 0x484f60, alpha);
  const ImU32 ink = colour(kText, alpha);
  if (round) {
    const ImVec2 c((box_min.x + box_max.x) / 2, (box_min.y + box_max.y) / 2);
    list->AddCircleFilled(c, kBox / 2, colour(0x222631, alpha), 24);
    list->AddCircle(c, kBox / 2, edge, 24, 1);
    if (on) list->AddCircleFilled(c, kBox / 2 - 5, ink, 16);
  } else {
    list->AddRectFilled(box_min, box_max, colour(0x222631, alpha), 4);
    list->AddRect(box_min, box_max, edge, 4, 0, 1);
    if (on) {
      const ImVec2 a(box_min.x + 4, box_min.y + 9.5f), b(box_min.x + 7.5f, box_min.y + 13), c(box_min.x + 14, box_min.y + 5);
      list->AddLine(a, b, ink, 2);
      list->AddLine(b, c, ink, 2);
    }
  }
  draw_text(list, ImVec2(min.x + kBox + kGap, min.y), shown, kText, kBodySize, bold, wrap, nullptr, alpha);
  return pressed && enabled;
}

}  // namespace

bool checkbox(std::string_view id, std::string_view label, bool& value, bool bold, bool enabled) {
  if (!toggle_item(id, label, value, false, bold, enabled)) return false;
  value = !value;
  return true;
}

bool radio(std::string_view id, std::string_view label, bool selected, bool enabled) {
  return toggle_item(id, label, selected, true, false, enabled);
}

bool input_text(AppState& s, std::string_view id, std::string& value, std::string_view hint, const FieldLook& look) {
  const auto [symbol, rest] = leading_symbol(hint);
  const std::string shown_hint = symbol ? std::string() : shown_text(hint);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, look.padding);
  const float width = look.width > 0 ? look.width : std::max(1.0f, row_rest());
  ImGui::SetNextItemWidth(width);
  push_id(id);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImGuiInputTextFlags flags = look.flags | ImGuiInputTextFlags_CallbackResize;
  // The toolkit writes into the string's own buffer; its size follows through the callback.
  if (value.capacity() == 0) value.reserve(16);
  bool changed;
  if (look.multiline_height > 0) {
    changed = ImGui::InputTextMultiline("##field", value.data(), value.capacity() + 1, ImVec2(width, look.multiline_height),
                                        flags, resize_callback, &value);
  } else {
    changed = ImGui::InputTextWithHint("##field", shown_hint.c_str(), value.data(), value.capacity() + 1, flags,
                                       resize_callback, &value);
  }
  const bool active = ImGui::IsItemActive();
  ImGui::PopID();
  note_widget_rect(id);
  ImGui::PopStyleVar();
  if (symbol && value.empty() && !active) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float size = ImGui::GetFontSize();
    const ImU32 ink = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    const ImVec2 at(min.x + look.padding.x, min.y + look.padding.y);
    draw_symbol(s, list, symbol, at, size, ink);
    const ImVec4 clip(min.x, min.y, min.x + width - look.padding.x, min.y + size + 2 * look.padding.y);
    list->AddText(nullptr, 0, ImVec2(at.x + size + 6, at.y), ink, rest.data(), rest.data() + rest.size(), 0, &clip);
  }
  return changed;
}

void begin_card(const CardLook& look) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  IM_ASSERT(open_cards().empty() && "cards do not nest");
  OpenCard card;
  card.look = look;
  card.start = ImGui::GetCursorScreenPos();
  card.width = look.width > 0 ? look.width : ImGui::GetContentRegionAvail().x;
  if (look.max_width > 0) card.width = std::min(card.width, look.max_width);
  card.width = std::max(card.width, 2 * look.padding.x + 1);
  open_cards().push_back(card);
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(card.start.x + look.padding.x, card.start.y + look.padding.y));
  ImGui::BeginGroup();
  const float inner = card.width - 2 * look.padding.x;
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  ImGui::PushItemWidth(inner);
}

void end_card() {
  const OpenCard card = open_cards().back();
  open_cards().pop_back();
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + card.look.padding.y;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->ChannelsSetCurrent(0);
  list->AddRectFilled(card.start, ImVec2(card.start.x + card.width, bottom), colour(card.look.fill), card.look.radius);
  list->ChannelsMerge();
  ImGui::SetCursorScreenPos(card.start);
  ImGui::Dummy(ImVec2(card.width, bottom - card.start.y));
}

float card_inner_width() {
  if (open_cards().empty()) return ImGui::GetContentRegionAvail().x;
  const OpenCard& card = open_cards().back();
  return card.width - 2 * card.look.padding.x;
}

void section_card(std::string_view title, const std::function<void()>& body) {
  CardLook look;
  look.max_width = 860 + 2 * look.padding.x;
  begin_card(look);
  text(title, kText, kSectionTitleSize, true);
  space(4 - ImGui::GetStyle().ItemSpacing.y);
  body();
  end_card();
  space(12 - ImGui::GetStyle().ItemSpacing.y);
}

void link_copy_row(AppState& s, std::string_view id, const std::string& url) {
  // The row's widgets are known (to tests) as "{id}/open" and "{id}/copy".
  const std::string row(id);
  push_id(id);
  ImGui::AlignTextToFramePadding();
  if (hyperlink(row + "/open", url)) (void)open_web_address(s, url);
  ImGui::SameLine();
  if (button(s, row + "/copy", "복사")) s.tk().set_clipboard(url);
  ImGui::PopID();
}

}  // namespace ui::pages
