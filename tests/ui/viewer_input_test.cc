#include "ui/viewer_input.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace ui {
namespace {

using engine::Key;
using engine::ViewerMessage;
using Events = std::vector<ViewerMessage>;
using Clock = std::chrono::steady_clock;

FrameEvent modifiers(bool shift, bool ctrl, bool alt) {
  FrameEvent e;
  e.kind = FrameEvent::Kind::ModifiersChanged;
  e.modifiers = {shift, ctrl, alt};
  return e;
}
FrameEvent key(int k, bool pressed, Modifiers held = {}, bool repeat = false) {
  FrameEvent e;
  e.key = k;
  e.pressed = pressed;
  e.repeat = repeat;
  e.modifiers = held;
  return e;
}
FrameEvent special(FrameEvent::Kind kind, Modifiers held, std::string text = {}) {
  FrameEvent e;
  e.kind = kind;
  e.modifiers = held;
  e.text = std::move(text);
  return e;
}

FrameEvent button(int b, bool pressed) {
  FrameEvent e;
  e.kind = FrameEvent::Kind::Button;
  e.key = b;
  e.pressed = pressed;
  return e;
}
FrameEvent wheel(float x, float y) {
  FrameEvent e;
  e.kind = FrameEvent::Kind::Wheel;
  e.wheel_x = x;
  e.wheel_y = y;
  return e;
}
FrameEvent motion() {
  FrameEvent e;
  e.kind = FrameEvent::Kind::Motion;
  return e;
}

// A focused window showing the image, with the given events and the modifiers held at the end.
FrameInput keys_frame(std::vector<FrameEvent> keys, Modifiers now = {}) {
  FrameInput in;
  in.image_shown = true;
  in.focused = true;
  in.modifiers = now;
  in.events = std::move(keys);
  return in;
}

TEST(ViewerInputTest, KeyTable) {
  const std::pair<int, std::optional<std::uint16_t>> cases[] = {
      {GLFW_KEY_A, 65},          {GLFW_KEY_Z, 90},        {GLFW_KEY_0, 48},        {GLFW_KEY_KP_7, 55},
      {GLFW_KEY_F1, 112},        {GLFW_KEY_F12, 123},     {GLFW_KEY_F13, std::nullopt},
      {GLFW_KEY_DOWN, 40},       {GLFW_KEY_LEFT, 37},     {GLFW_KEY_RIGHT, 39},    {GLFW_KEY_UP, 38},
      {GLFW_KEY_ESCAPE, 27},     {GLFW_KEY_TAB, 9},       {GLFW_KEY_BACKSPACE, 8}, {GLFW_KEY_ENTER, 13},
      {GLFW_KEY_SPACE, 32},      {GLFW_KEY_INSERT, 45},   {GLFW_KEY_DELETE, 46},   {GLFW_KEY_HOME, 36},
      {GLFW_KEY_END, 35},        {GLFW_KEY_PAGE_UP, 33},  {GLFW_KEY_PAGE_DOWN, 34}, {GLFW_KEY_COMMA, 188},
      {GLFW_KEY_BACKSLASH, 220}, {GLFW_KEY_SLASH, 191},   {GLFW_KEY_LEFT_BRACKET, 219},
      {GLFW_KEY_RIGHT_BRACKET, 221}, {GLFW_KEY_GRAVE_ACCENT, 192}, {GLFW_KEY_MINUS, 189},
      {GLFW_KEY_PERIOD, 190},    {GLFW_KEY_EQUAL, 187},   {GLFW_KEY_SEMICOLON, 186}, {GLFW_KEY_APOSTROPHE, 222},
      {GLFW_KEY_KP_ADD, std::nullopt}, {GLFW_KEY_LEFT_SUPER, std::nullopt}, {GLFW_KEY_CAPS_LOCK, std::nullopt},
  };
  for (const auto& [k, vk] : cases) {
    SCOPED_TRACE(k);
    EXPECT_EQ(virtual_key(k), vk);
  }
}

TEST(ViewerInputTest, CursorTable) {
  const CursorIcon want[] = {CursorIcon::Hidden,        CursorIcon::Arrow,          CursorIcon::Text,
                             CursorIcon::PointingHand,  CursorIcon::Wait,           CursorIcon::Crosshair,
                             CursorIcon::ResizeHorizontal, CursorIcon::ResizeVertical, CursorIcon::ResizeNwSe,
                             CursorIcon::ResizeNeSw,    CursorIcon::Move,           CursorIcon::NotAllowed,
                             CursorIcon::Progress,      CursorIcon::Arrow};
  for (std::uint8_t shape = 0; shape < 14; ++shape) EXPECT_EQ(cursor_icon(shape), want[shape]) << int{shape};
  EXPECT_EQ(cursor_icon(255), CursorIcon::Arrow);
}

// What came in one frame reaches the host in the order it came: a modifier pressed before the key,
// click, wheel turn or motion it modifies goes before it, one pressed after it goes after it (and
// waits for what it modifies), whatever frame the events fall into; hotkeys stay here.
TEST(ViewerInputTest, InputSequences) {
  const Modifiers none{}, shift{true, false, false}, ctrl{false, true, false}, ctrl_shift{true, true, false},
                  ctrl_alt{false, true, true};
  using engine::MouseButton, engine::MouseMove, engine::Wheel;
  struct Case {
    const char* name;
    std::vector<FrameEvent> events;
    Modifiers now;
    Events want;
  };
  const Case cases[] = {
      {"copy in one frame",
       {modifiers(false, true, false), special(FrameEvent::Kind::Copy, ctrl), modifiers(false, false, false)},
       {},
       {Key{17, true}, Key{67, true}, Key{67, false}, Key{17, false}}},
      {"cut", {special(FrameEvent::Kind::Cut, ctrl)}, ctrl, {Key{17, true}, Key{88, true}, Key{88, false}}},
      {"paste sends the text first",
       {special(FrameEvent::Kind::Paste, ctrl, "붙여넣기")},
       ctrl,
       {Key{17, true}, engine::ClipboardText{"붙여넣기"}, Key{86, true}, Key{86, false}}},
      {"a held key: one down, one up",
       {key(GLFW_KEY_A, true), key(GLFW_KEY_A, true, {}, true), key(GLFW_KEY_A, true, {}, true), key(GLFW_KEY_A, false)},
       {},
       {Key{65, true}, Key{65, false}}},
      {"ctrl+shift+w is kept back, its modifiers too",
       {modifiers(false, true, false), modifiers(true, true, false), key(GLFW_KEY_W, true, ctrl_shift),
        key(GLFW_KEY_W, false, ctrl_shift)},
       ctrl_shift,
       {}},
      {"a hotkey's key stays back when the modifiers go up first",
       {key(GLFW_KEY_W, true, ctrl_shift), modifiers(false, false, false), key(GLFW_KEY_W, false)},
       {},
       {}},
      {"ctrl+w alone goes", {key(GLFW_KEY_W, true, ctrl), key(GLFW_KEY_W, false, ctrl)}, ctrl,
       {Key{17, true}, Key{87, true}, Key{87, false}}},
      {"ctrl+alt+backtick is kept back", {key(GLFW_KEY_GRAVE_ACCENT, true, ctrl_alt)}, ctrl_alt, {}},
      {"a modifier let go alone is a tap", {modifiers(true, false, false), modifiers(false, false, false)}, {},
       {Key{16, true}, Key{16, false}}},
      {"keys after ctrl+shift+m in the same frame stay here",
       {key(GLFW_KEY_M, true, ctrl_shift), key(GLFW_KEY_A, true, ctrl_shift), key(GLFW_KEY_A, false, ctrl_shift)},
       ctrl_shift,
       {}},
      {"unmapped keys are dropped", {key(GLFW_KEY_F13, true), key(GLFW_KEY_KP_ADD, true)}, {}, {}},
      {"shift, then a click",
       {modifiers(true, false, false), button(0, true), button(0, false), modifiers(false, false, false)},
       none,
       {Key{16, true}, MouseButton{0, true}, MouseButton{0, false}, Key{16, false}}},
      {"ctrl, then the wheel",
       {modifiers(false, true, false), wheel(0, -120), modifiers(false, false, false)},
       none,
       {Key{17, true}, Wheel{0, -120}, Key{17, false}}},
      {"a click, then shift held", {button(0, true), button(0, false), modifiers(true, false, false)}, shift,
       {MouseButton{0, true}, MouseButton{0, false}}},
      {"turns before and after ctrl", {wheel(0, 120), modifiers(false, true, false), wheel(0, 120)}, ctrl,
       {Wheel{0, 120}, Key{17, true}, Wheel{0, 120}}},
      {"shift, then a motion", {modifiers(true, false, false), motion()}, shift, {Key{16, true}, MouseMove{5, 6}}},
      {"a motion, then shift held", {motion(), modifiers(true, false, false)}, shift, {MouseMove{5, 6}}},
      {"a motion after a hotkey's key leaves its modifiers unseen",
       {modifiers(false, true, false), modifiers(true, true, false), key(GLFW_KEY_M, true, ctrl_shift),
        key(GLFW_KEY_M, false, ctrl_shift), motion()},
       ctrl_shift,
       {MouseMove{5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputState state;
    FrameInput in = keys_frame(c.events, c.now);
    in.hovered = true;
    in.pointer = RemotePoint{5, 6};
    // Where no motion came the pointer rests where it was sent last.
    if (std::none_of(c.events.begin(), c.events.end(), [](const FrameEvent& e) { return e.kind == FrameEvent::Kind::Motion; }))
      state.pointer = InputState::PointerSent{*in.pointer, Clock::now()};
    EXPECT_EQ(forward_input(state, in, Clock::now()).messages, c.want);
  }
}

TEST(ViewerInputTest, Hotkeys) {
  const Modifiers ctrl_shift{true, true, false}, ctrl_alt{false, true, true};
  InputState state;
  Hotkeys h = forward_input(state, keys_frame({key(GLFW_KEY_M, true, ctrl_shift)}), Clock::now()).hotkeys;
  EXPECT_TRUE(h.toggle_menu);
  EXPECT_FALSE(h.toggle_full_screen);
  h = forward_input(state, keys_frame({key(GLFW_KEY_W, true, ctrl_shift)}), Clock::now()).hotkeys;
  EXPECT_TRUE(h.toggle_full_screen);
  // A repeat does not toggle again; without Ctrl nothing is a hotkey.
  h = forward_input(state, keys_frame({key(GLFW_KEY_W, true, ctrl_shift, true)}), Clock::now()).hotkeys;
  EXPECT_FALSE(h.toggle_full_screen);
  h = forward_input(state, keys_frame({key(GLFW_KEY_W, true, {true, false, false})}), Clock::now()).hotkeys;
  EXPECT_FALSE(h.toggle_full_screen);
  // Before the first frame nothing is sent, but the hotkeys work.
  FrameInput waiting = keys_frame({key(GLFW_KEY_GRAVE_ACCENT, true, ctrl_alt), key(GLFW_KEY_A, true)}, ctrl_alt);
  waiting.image_shown = false;
  InputState fresh;
  const ForwardedInput out = forward_input(fresh, waiting, Clock::now());
  EXPECT_TRUE(out.hotkeys.disconnect);
  EXPECT_TRUE(out.messages.empty());
}

TEST(ViewerInputTest, FocusLossReleasesModifiersAndImeKeys) {
  InputState state;
  const auto t0 = Clock::now();
  FrameInput held = keys_frame({}, {true, false, true});
  held.hangul = true;
  // Shift and Alt held alone reach the host once they were held for kModifierWait.
  ForwardedInput first = forward_input(state, held, t0);
  EXPECT_EQ(first.messages, (Events{Key{21, true}, Key{25, false}}));
  EXPECT_EQ(first.look_again, t0 + kModifierWait);
  EXPECT_EQ(forward_input(state, held, t0 + kModifierWait).messages, (Events{Key{16, true}, Key{18, true}}));
  EXPECT_TRUE(forward_input(state, held, t0 + kModifierWait).messages.empty());  // nothing changed
  FrameInput unfocused = held;
  unfocused.focused = false;
  EXPECT_EQ(forward_input(state, unfocused, t0 + kModifierWait).messages,
            (Events{Key{16, false}, Key{18, false}, Key{21, false}, Key{25, false}}));
}

// A hotkey typed as people type it, a key to a frame: neither its key nor its modifiers reach the
// host, whichever modifier comes first; what the modifiers go with later still gets them.
TEST(ViewerInputTest, AHotkeyTypedKeyByKeySendsNothing) {
  const Modifiers ctrl{false, true, false}, shift{true, false, false}, ctrl_shift{true, true, false};
  for (const bool shift_first : {false, true}) {
    SCOPED_TRACE(shift_first ? "shift first" : "ctrl first");
    InputState state;
    auto t = Clock::now();
    const Modifiers first = shift_first ? shift : ctrl;
    Events sent;
    const auto frame = [&](std::vector<FrameEvent> keys, Modifiers now) {
      t += std::chrono::milliseconds(120);
      for (auto& m : forward_input(state, keys_frame(std::move(keys), now), t).messages) sent.push_back(m);
    };
    frame({modifiers(first.shift, first.ctrl, first.alt)}, first);
    frame({modifiers(true, true, false)}, ctrl_shift);
    frame({key(GLFW_KEY_M, true, ctrl_shift)}, ctrl_shift);
    frame({key(GLFW_KEY_M, false, ctrl_shift)}, ctrl_shift);
    frame({modifiers(false, true, false)}, ctrl);
    // Ctrl still held, then C: Ctrl goes down with it.
    frame({special(FrameEvent::Kind::Copy, ctrl)}, ctrl);
    frame({modifiers(false, false, false)}, {});
    EXPECT_EQ(sent, (Events{Key{17, true}, Key{67, true}, Key{67, false}, Key{17, false}}));
    t += std::chrono::seconds(1);
    EXPECT_TRUE(forward_input(state, keys_frame({}), t).messages.empty());
  }
}

// While the menu is open typed keys stay in the viewer; a key the host saw go down still goes up.
TEST(ViewerInputTest, KeysTypedWithTheMenuOpenStayHere) {
  InputState state;
  const auto t = Clock::now();
  EXPECT_EQ(forward_input(state, keys_frame({key(GLFW_KEY_B, true)}), t).messages, (Events{Key{66, true}}));
  FrameInput open = keys_frame({key(GLFW_KEY_A, true), key(GLFW_KEY_A, false), key(GLFW_KEY_B, false),
                                special(FrameEvent::Kind::Paste, {false, true, false}, "x"), modifiers(true, false, false),
                                modifiers(false, false, false)});
  open.menu_open = true;
  EXPECT_EQ(forward_input(state, open, t).messages, (Events{Key{66, false}}));
  // Closed again: keys go as before.
  EXPECT_EQ(forward_input(state, keys_frame({key(GLFW_KEY_A, true), key(GLFW_KEY_A, false)}), t).messages,
            (Events{Key{65, true}, Key{65, false}}));
}

TEST(ViewerInputTest, PointerButtonsAndWheel) {
  InputState state;
  const auto t0 = Clock::now();
  FrameInput in;
  in.image_shown = in.focused = in.hovered = true;
  in.pointer = RemotePoint{10, 20};
  in.events = {motion(), button(1, true)};
  EXPECT_EQ(forward_input(state, in, t0).messages, (Events{engine::MouseMove{10, 20}, engine::MouseButton{1, true}}));
  // The same pixel again sends nothing; the release counts after the pointer left the image.
  in.events = {motion()};
  EXPECT_TRUE(forward_input(state, in, t0).messages.empty());
  FrameInput left;
  left.image_shown = left.focused = true;
  left.events = {button(1, false), button(0, true)};  // a press off the image is not sent
  EXPECT_EQ(forward_input(state, left, t0).messages, (Events{engine::MouseButton{1, false}}));
  // That press was on the viewer's own controls (a drag of the menu button): while it is held the
  // pointer's moves stay here, and its release too, wherever it happens.
  FrameInput drag = in;
  drag.pointer = RemotePoint{30, 40};
  EXPECT_TRUE(forward_input(state, drag, t0).messages.empty());
  drag.events = {motion(), button(0, false)};
  EXPECT_TRUE(forward_input(state, drag, t0).messages.empty());
  drag.events = {};  // no motion of the pointer's own: the picture moved under it
  EXPECT_EQ(forward_input(state, drag, t0).messages, (Events{engine::MouseMove{30, 40}}));
  // Wheel: more than half a point on either axis; truncated and saturated.
  FrameInput turn;
  turn.image_shown = true;
  turn.events = {wheel(0, 0.5f)};
  EXPECT_TRUE(forward_input(state, turn, t0).messages.empty());
  turn.events = {wheel(1e12f, -120.7f)};
  EXPECT_EQ(forward_input(state, turn, t0).messages, (Events{engine::Wheel{2147483647, -120}}));
}

// Ctrl held before the pointer moves goes with the motion (a Ctrl-hover over a link), as it would
// with a click; while the menu is open the modifiers stay in the viewer.
TEST(ViewerInputTest, AModifierHeldBeforeAMotionGoesWithIt) {
  for (const bool menu : {false, true}) {
    SCOPED_TRACE(menu ? "menu open" : "menu closed");
    InputState state;
    const auto t = Clock::now();
    FrameInput pressed = keys_frame({modifiers(false, true, false)}, {false, true, false});
    pressed.menu_open = menu;
    EXPECT_TRUE(forward_input(state, pressed, t).messages.empty());
    FrameInput moved = keys_frame({motion()}, {false, true, false});
    moved.menu_open = menu;
    moved.hovered = true;
    moved.pointer = RemotePoint{7, 8};
    const Events want = menu ? Events{engine::MouseMove{7, 8}} : Events{Key{17, true}, engine::MouseMove{7, 8}};
    EXPECT_EQ(forward_input(state, moved, t + std::chrono::milliseconds(100)).messages, want);
  }
}

// A frame takes the events up to a button the toolkit leaves for the next one, and up to a motion
// after a button it takes: that frame sees the pointer where the button went down.
TEST(ViewerInputTest, AFrameTakesTheEventsUpToTheButtonsItLeaves) {
  const FrameEvent down = button(0, true), up = button(0, false), a = key(GLFW_KEY_A, true);
  struct Case {
    const char* name;
    std::deque<FrameEvent> events;
    std::size_t buttons;
    std::size_t want;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"no buttons", {motion(), a, wheel(0, 1)}, 0, 3},
      {"a key, then a click taken in two frames", {a, down, up}, 1, 2},
      {"the motion after a press waits", {motion(), down, a, motion(), up}, 2, 3},
      {"a whole click", {down, up, a}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_for_frame(c.events, c.buttons), c.want);
  }
}

TEST(ViewerInputTest, CursorDot) {
  const auto t0 = Clock::now();
  const engine::RemoteCursor cursor{100, 100};
  InputState state;
  EXPECT_TRUE(shows_cursor_dot(state, false, cursor, 1, 1920, 1080, t0));
  EXPECT_FALSE(shows_cursor_dot(state, false, cursor, 0, 1920, 1080, t0));  // hidden shape
  EXPECT_FALSE(shows_cursor_dot(state, false, std::nullopt, 1, 1920, 1080, t0));
  EXPECT_FALSE(shows_cursor_dot(state, false, cursor, 1, 0, 1080, t0));
  state.pointer = InputState::PointerSent{{100, 106}, t0};
  const auto later = t0 + std::chrono::milliseconds(301);
  EXPECT_FALSE(shows_cursor_dot(state, true, cursor, 1, 1920, 1080, later));  // 6 pixels away
  state.pointer->at = {107, 100};
  EXPECT_TRUE(shows_cursor_dot(state, true, cursor, 1, 1920, 1080, later));
  EXPECT_FALSE(shows_cursor_dot(state, true, cursor, 1, 1920, 1080, t0 + std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace ui
