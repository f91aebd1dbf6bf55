#include "ui/viewer_input.h"

#include <algorithm>

#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace ui {
namespace {

constexpr std::uint16_t kVkShift = 16, kVkControl = 17, kVkMenu = 18, kVkHangul = 21, kVkHanja = 25;

struct ModifierKey {
  bool Modifiers::*held;
  std::uint16_t code;
};
constexpr ModifierKey kModifierKeys[] = {{&Modifiers::shift, kVkShift}, {&Modifiers::ctrl, kVkControl},
                                         {&Modifiers::alt, kVkMenu}};

// Shift, Ctrl and Alt as held, less those spent on a hotkey.
Modifiers unspent(const InputState& state) {
  Modifiers m = state.held;
  for (const ModifierKey& k : kModifierKeys) m.*k.held = m.*k.held && !(state.spent.*k.held);
  return m;
}

bool holds_back(const InputState& state) {
  for (const ModifierKey& k : kModifierKeys)
    if (state.held.*k.held && !(state.sent.*k.held) && !(state.spent.*k.held)) return true;
  return false;
}

// Tells the host of the modifiers `held`, as what goes with a key, a button, the wheel or a motion
// (a modifier spent on a hotkey and held again here counts again then).
void send_modifiers(InputState& state, const Modifiers& held, std::vector<engine::ViewerMessage>& out) {
  for (const ModifierKey& k : kModifierKeys) {
    bool& sent = state.sent.*k.held;
    const bool want = held.*k.held;
    if (want) state.spent.*k.held = false;
    if (sent == want) continue;
    sent = want;
    out.push_back(engine::Key{k.code, want});
  }
  if (!holds_back(state)) state.modifiers_waiting_since.reset();
}

// Shift, Ctrl and Alt are now `held`: a release reaches the host at once; a press waits
// (InputState::modifiers_waiting_since); one let go before anything went with it goes as a tap of its own,
// unless it was spent on a hotkey or the menu is open.
void modifiers_now(InputState& state, const Modifiers& held, bool menu, std::chrono::steady_clock::time_point now,
                   std::vector<engine::ViewerMessage>& out) {
  const Modifiers was = state.held;
  for (const ModifierKey& k : kModifierKeys) {
    if (!(was.*k.held) || held.*k.held) continue;
    if (state.spent.*k.held) state.spent.*k.held = false;
    else if (!(state.sent.*k.held) && !menu) send_modifiers(state, was, out);
  }
  for (const ModifierKey& k : kModifierKeys) {
    if (!(state.sent.*k.held) || held.*k.held) continue;
    state.sent.*k.held = false;
    out.push_back(engine::Key{k.code, false});
  }
  state.held = held;
  if (!holds_back(state)) state.modifiers_waiting_since.reset();
  else if (!state.modifiers_waiting_since) state.modifiers_waiting_since = now;
}

void tap(std::uint16_t code, std::vector<engine::ViewerMessage>& out) {
  out.push_back(engine::Key{code, true});
  out.push_back(engine::Key{code, false});
}

bool is_hotkey_key(const Modifiers& held, int key) {
  // Ctrl+Shift+W, Ctrl+Shift+M, Ctrl+Alt+`.
  if (held.ctrl && held.shift && (key == GLFW_KEY_W || key == GLFW_KEY_M)) return true;
  return held.ctrl && held.alt && key == GLFW_KEY_GRAVE_ACCENT;
}

void see_hotkey(const FrameEvent& e, Hotkeys& hotkeys) {
  if (e.kind != FrameEvent::Kind::Key || !e.pressed || e.repeat || !e.modifiers.ctrl) return;
  if (e.modifiers.shift && e.key == GLFW_KEY_M) hotkeys.toggle_menu = true;
  if (e.modifiers.shift && e.key == GLFW_KEY_W) hotkeys.toggle_full_screen = true;
  if (e.modifiers.alt && e.key == GLFW_KEY_GRAVE_ACCENT) hotkeys.disconnect = true;
}

}  // namespace

std::optional<std::uint16_t> virtual_key(int k) {
  if ((k >= GLFW_KEY_A && k <= GLFW_KEY_Z) || (k >= GLFW_KEY_0 && k <= GLFW_KEY_9)) return static_cast<std::uint16_t>(k);
  if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) return static_cast<std::uint16_t>('0' + (k - GLFW_KEY_KP_0));
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return static_cast<std::uint16_t>(112 + (k - GLFW_KEY_F1));
  switch (k) {
    case GLFW_KEY_DOWN: return 40;
    case GLFW_KEY_LEFT: return 37;
    case GLFW_KEY_RIGHT: return 39;
    case GLFW_KEY_UP: return 38;
    case GLFW_KEY_ESCAPE: return 27;
    case GLFW_KEY_TAB: return 9;
    case GLFW_KEY_BACKSPACE: return 8;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return 13;
    case GLFW_KEY_SPACE: return 32;
    case GLFW_KEY_INSERT: return 45;
    case GLFW_KEY_DELETE: return 46;
    case GLFW_KEY_HOME: return 36;
    case GLFW_KEY_END: return 35;
    case GLFW_KEY_PAGE_UP: return 33;
    case GLFW_KEY_PAGE_DOWN: return 34;
    case GLFW_KEY_COMMA: return 188;
    case GLFW_KEY_BACKSLASH: return 220;
    case GLFW_KEY_SLASH: return 191;
    case GLFW_KEY_LEFT_BRACKET: return 219;
    case GLFW_KEY_RIGHT_BRACKET: return 221;
    case GLFW_KEY_GRAVE_ACCENT: return 192;
    case GLFW_KEY_MINUS: return 189;
    case GLFW_KEY_PERIOD: return 190;
    case GLFW_KEY_EQUAL: return 187;
    case GLFW_KEY_SEMICOLON: return 186;
    case GLFW_KEY_APOSTROPHE: return 222;
    default: return std::nullopt;
  }
}

CursorIcon cursor_icon(std::uint8_t shape) {
  switch (shape) {
    case 0: return CursorIcon::Hidden;
    case 2: return CursorIcon::Text;
    case 3: return CursorIcon::PointingHand;
    case 4: return CursorIcon::Wait;
    case 5: return CursorIcon::Crosshair;
    case 6: return CursorIcon::ResizeHorizontal;
    case 7: return CursorIcon::ResizeVertical;
    case 8: return CursorIcon::ResizeNwSe;
    case 9: return CursorIcon::ResizeNeSw;
    case 10: return CursorIcon::Move;
    case 11: return CursorIcon::NotAllowed;
    case 12: return CursorIcon::Progress;
    default: return CursorIcon::Arrow;
  }
}

ForwardedInput forward_input(InputState& state, const FrameInput& input, std::chrono::steady_clock::time_point now) {
  ForwardedInput result;
  for (const FrameEvent& e : input.events) see_hotkey(e, result.hotkeys);
  if (!input.image_shown) return result;
  auto& out = result.messages;
  bool menu = input.menu_open;

  const auto held_elsewhere = [&] {
    return std::find(std::begin(state.held_elsewhere), std::end(state.held_elsewhere), true) !=
           std::end(state.held_elsewhere);
  };
  // The one move of the frame, to where the pointer is now; a motion of the pointer takes the
  // modifiers held and not spent, as a button would.
  bool move_weighed = false;
  const auto move_pointer = [&](bool motion) {
    if (std::exchange(move_weighed, true)) return;
    if (!input.hovered || held_elsewhere() || !input.pointer || (state.pointer && state.pointer->at == *input.pointer))
      return;
    if (motion && !menu) send_modifiers(state, unspent(state), out);
    out.push_back(engine::MouseMove{input.pointer->x, input.pointer->y});
    state.pointer = InputState::PointerSent{*input.pointer, now};
  };
  // A button or the wheel goes with the modifiers held.
  const auto with_modifiers = [&](engine::ViewerMessage m) {
    send_modifiers(state, state.held, out);
    out.push_back(std::move(m));
  };
  const bool motion = std::any_of(input.events.begin(), input.events.end(),
                                  [](const FrameEvent& e) { return e.kind == FrameEvent::Kind::Motion; });
  if (!motion) move_pointer(false);

  for (const FrameEvent& e : input.events) {
    switch (e.kind) {
      case FrameEvent::Kind::Motion: move_pointer(true); break;
      case FrameEvent::Kind::Button: {
        if (e.key < 0 || e.key > 2) break;
        const auto b = static_cast<std::uint8_t>(e.key);
        if (e.pressed) {
          if (input.hovered && !held_elsewhere()) with_modifiers(engine::MouseButton{b, true});
          else state.held_elsewhere[b] = true;
        } else if (state.held_elsewhere[b]) {
          state.held_elsewhere[b] = false;
        } else {
          out.push_back(engine::MouseButton{b, false});
        }
        break;
      }
      case FrameEvent::Kind::Wheel:
        if (std::abs(e.wheel_x) > 0.5f || std::abs(e.wheel_y) > 0.5f)
          with_modifiers(engine::Wheel{saturate_i32(e.wheel_x), saturate_i32(e.wheel_y)});
        break;
      case FrameEvent::Kind::ModifiersChanged: modifiers_now(state, e.modifiers, menu, now, out); break;
      case FrameEvent::Kind::Copy:
      case FrameEvent::Kind::Cut:
      case FrameEvent::Kind::Paste:
        if (menu) break;
        send_modifiers(state, e.modifiers, out);
        if (e.kind == FrameEvent::Kind::Paste) out.push_back(engine::ClipboardText{e.text});
        tap(e.kind == FrameEvent::Kind::Copy ? 'C' : e.kind == FrameEvent::Kind::Cut ? 'X' : 'V', out);
        break;
      case FrameEvent::Kind::Key: {
        if (e.repeat) break;
        if (is_hotkey_key(e.modifiers, e.key)) {
          if (e.pressed) {
            state.held_back.insert(e.key);
            if (e.key == GLFW_KEY_M) menu = !menu;
            // The modifiers the host has not seen stay unseen until let go.
            for (const ModifierKey& k : kModifierKeys)
              if (e.modifiers.*k.held && !(state.sent.*k.held)) state.spent.*k.held = true;
            if (!holds_back(state)) state.modifiers_waiting_since.reset();
          } else {
            state.held_back.erase(e.key);
          }
          break;
        }
        if (!e.pressed && state.held_back.erase(e.key) > 0) break;
        const auto code = virtual_key(e.key);
        if (!code) break;
        if (!e.pressed) {
          if (state.keys_down.erase(e.key) > 0) out.push_back(engine::Key{*code, false});
          break;
        }
        if (menu) break;
        send_modifiers(state, e.modifiers, out);
        state.keys_down.insert(e.key);
        out.push_back(engine::Key{*code, true});
        break;
      }
    }
  }
  if (input.focused) {
    modifiers_now(state, input.modifiers, menu, now, out);
    if (state.modifiers_waiting_since && !menu) {
      if (now - *state.modifiers_waiting_since >= kModifierWait) send_modifiers(state, unspent(state), out);
      else result.look_again = *state.modifiers_waiting_since + kModifierWait;
    }
  } else {
    // Losing focus releases everything on the host; what was held back was never there.
    state.held = state.spent = Modifiers{};
    send_modifiers(state, Modifiers{}, out);
  }
  const bool hangul = input.focused && input.hangul, hanja = input.focused && input.hanja;
  if (hangul != state.hangul || hanja != state.hanja) {
    state.hangul = hangul;
    state.hanja = hanja;
    out.push_back(engine::Key{kVkHangul, hangul});
    out.push_back(engine::Key{kVkHanja, hanja});
  }
  return result;
}

std::size_t events_for_frame(const std::deque<FrameEvent>& events, std::size_t buttons) {
  std::size_t n = 0, taken = 0;
  for (const FrameEvent& e : events) {
    if (e.kind == FrameEvent::Kind::Button) {
      if (taken == buttons) break;
      ++taken;
    } else if (e.kind == FrameEvent::Kind::Motion && taken > 0) {
      break;
    }
    ++n;
  }
  return n;
}

bool shows_cursor_dot(const InputState& state, bool hovered, std::optional<engine::RemoteCursor> cursor,
                      std::uint8_t shape, std::uint32_t width, std::uint32_t height,
                      std::chrono::steady_clock::time_point now) {
  if (!cursor || shape == 0 || width == 0 || height == 0) return false;
  if (!hovered) return true;
  if (!state.pointer || now - state.pointer->when <= std::chrono::milliseconds(300)) return false;
  const std::int64_t dx = std::llabs(std::int64_t{cursor->x} - state.pointer->at.x);
  const std::int64_t dy = std::llabs(std::int64_t{cursor->y} - state.pointer->at.y);
  return dx >= 7 || dy >= 7;
}

}  // namespace ui
