// What a host session needs of the computer it shows: the screen, the display mode, the cursor
// and the clipboard (HostBackend), and a place to put the viewer's input (InputTarget). One
// implementation per platform; the model backend (model_backend.h) stands in for a real screen.
//
// Threading contract, for every implementation:
// - Both objects are made by a SessionDevicesFactory on the session thread of one session, and
//   belong to that session alone. Several sessions may run at once, each with objects of its
//   own, on different threads: implementations share no unsynchronised state between objects.
// - HostBackend: every operation is called on the session thread, one call at a time. The
//   backend is dropped on that thread when the session ends.
// - InputTarget: mouse_move, mouse_button, wheel and key are called on the session's reader
//   thread, one at a time, under the lock of the session's held-key record; set_clipboard_text
//   is called on the reader thread without that lock. After the reader thread has ended, the
//   session thread calls key(code, false) once for each key the viewer still held, and then
//   drops the target. No two threads ever call the target at the same time.
// - Failures inside these operations are not reported back to the session: an operation that
//   cannot do its work does nothing (capture gives none, a notice text may tell the viewer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/change_hint.h"
#include "platform/screen_capturer.h"

namespace host {

// One picture of the screen: width x height pixels of 4 bytes, BGRA, rows top-down, no padding.
using CapturedFrame = platform::ScreenFrame;

// The pointer's position in screen pixels.
struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CursorPosition&) const = default;
};

class HostBackend {
 public:
  virtual ~HostBackend() = default;

  // The screen as it is now, or none when nothing changed since the last call or the capture
  // failed. A new backend's first capture gives a picture whenever the screen can be read.
  virtual std::optional<CapturedFrame> capture_frame() = 0;
  // Whether the last capture_frame found the screen's source gone (the display server of the
  // desktop ended, its user signed out): nothing will come through this backend any more.
  virtual bool screen_gone() const = 0;
  // Gives back a picture capture_frame gave once the session is done with it, so that the
  // backend may reuse its memory. The default drops it.
  virtual void recycle_frame(CapturedFrame&& frame) { (void)frame; }
  // Makes sure a virtual display exists when `wanted` (0 x 0: no size wish); a notice for the
  // viewer about what happened, or none.
  virtual std::optional<std::string> ensure_virtual_display(bool wanted, std::uint32_t width,
                                                            std::uint32_t height) = 0;
  // Switches the screen to the mode that fits width x height best; a notice for the viewer,
  // empty when there is nothing to tell.
  virtual std::string set_display_mode(std::uint32_t width, std::uint32_t height) = 0;
  // Undoes what ensure_virtual_display and set_display_mode changed through this backend;
  // nothing when they changed nothing. May be called more than once.
  virtual void restore_display() = 0;
  // Where the pointer is, or none when that cannot be told.
  virtual std::optional<CursorPosition> cursor_position() = 0;
  // The pointer's shape code (the table of engine::Cursor in session_messages.h).
  virtual std::uint8_t cursor_shape() = 0;
  // The clipboard's text when it changed since the last look, else none. A new backend counts
  // the text already on the clipboard as seen; text put there by set_clipboard_text or
  // write_clipboard is not reported back either.
  virtual std::optional<std::string> read_clipboard_change() = 0;
  // Whether the screen (when `screen`) or the cursor may have changed since they were last read,
  // for a loop that sleeps until they do (see platform::ChangeHint); a Quiet backend appends the
  // descriptors to wait on. A backend that cannot tell answers Unknown and is asked every frame.
  virtual platform::ChangeHint change_hint(bool screen, std::vector<int>& fds) {
    (void)screen;
    (void)fds;
    return platform::ChangeHint::Unknown;
  }
  // Puts text on the clipboard, like InputTarget::set_clipboard_text. The session loop does not
  // call it.
  virtual void write_clipboard(const std::string& text) = 0;
};

// The viewer's input, applied to this computer. Codes and buttons are those of the session
// messages: Windows virtual-key codes; button 0 left, 1 right, 2 middle.
class InputTarget {
 public:
  virtual ~InputTarget() = default;

  // Moves the pointer to (x, y) in screen pixels.
  virtual void mouse_move(std::int32_t x, std::int32_t y) = 0;
  virtual void mouse_button(std::uint8_t button, bool down) = 0;
  // Wheel steps as the viewer sent them (120 per notch).
  virtual void wheel(std::int32_t horizontal, std::int32_t vertical) = 0;
  // One keyboard event for a Windows virtual-key code.
  virtual void key(std::uint16_t virtual_key, bool down) = 0;
  virtual void set_clipboard_text(const std::string& text) = 0;
};

// The two platform objects of one session.
struct SessionDevices {
  std::unique_ptr<HostBackend> backend;
  std::unique_ptr<InputTarget> input;
};

// Makes the devices of one new session, on that session's thread; an error when the screen
// cannot be opened at all (the session is then refused and logged).
using SessionDevicesFactory = std::function<core::Result<SessionDevices>()>;

}  // namespace host
