// A stand-in screen for tests, demos and benchmarks: synthetic BGRA pictures (a desktop-like
// picture with a moving bar, the whole picture changing, or one solid colour), scripted passes
// without a new picture, a clipboard that changes on command, and a record of every display,
// clipboard and input call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_backend.h"

namespace host {

enum class ModelMotion {
  Bar,    // a bar moves across the desktop picture: a small change per picture
  Full,   // every pixel changes from one picture to the next
  Still,  // one picture, then none (nothing new on the screen)
};

struct ModelOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  ModelMotion motion = ModelMotion::Bar;
  // Every picture is this colour (0xRRGGBB) instead of the desktop; with Bar or Full it is
  // still sent as new pictures.
  std::optional<std::uint32_t> solid_rgb;
  // Every picture is noise (the same for every run) instead of the desktop: the largest JPEG
  // pictures there are.
  bool noise = false;
  // The first captures of each backend give none this many times.
  std::uint32_t empty_captures_first = 0;
  // What ensure_virtual_display answers (none: no notice).
  std::optional<std::string> virtual_display_notice;
};

// Shared by every backend and input target made from one ModelDevices, and by the test that
// looks at them. All members are safe to use from any thread.
class ModelRecord {
 public:
  // "ensure_virtual_display(1,0,0)", "set_display_mode(1920,1080)", "restore_display",
  // "write_clipboard(...)", "set_clipboard_text(...)", "mouse_move(100,100)",
  // "mouse_button(0,1)", "wheel(0,120)", "key(91,1)": every call, in order.
  std::vector<std::string> events() const;
  // The keys that key() pressed and no key() released since.
  std::set<std::uint16_t> keys_down() const;
  std::uint64_t captures() const;
  // The next read_clipboard_change of every backend reports this text once.
  void change_clipboard(std::string text);

  void add_event(std::string event);
  void count_capture();
  void press(std::uint16_t virtual_key, bool down);
  // The clipboard generation and text, for the backends.
  std::pair<std::uint64_t, std::string> clipboard() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;     // guarded by mu_
  std::set<std::uint16_t> keys_down_;   // guarded by mu_
  std::uint64_t captures_ = 0;          // guarded by mu_
  std::uint64_t clipboard_generation_ = 0;  // guarded by mu_
  std::string clipboard_text_;          // guarded by mu_
};

// Makes the devices of each new session from the options, all recording into one record.
SessionDevicesFactory model_devices(ModelOptions options, std::shared_ptr<ModelRecord> record);

}  // namespace host
