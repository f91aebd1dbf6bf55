// The one seam between the main window's frame logic and the window system. The frame logic draws
// with Dear ImGui (a context must be current) and reaches everything else of the window system
// through this interface: viewport commands, the clipboard, opening a web page, textures, repaint
// requests, the monitor's size, the window's state and the clock. The program implements it with
// GLFW and OpenGL 3 (glfw_toolkit.h); tests use a fake that records what the frames ask for.
//
// Every method is called on the GUI thread, except the function that repaint_from_any_thread
// returns, which any thread may call.
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "platform/picture.h"

namespace update {
class MainWindowHandle;
}

namespace ui {

// The viewport commands the frame logic sends by name.
enum class ViewportCommand { Visible, NotMinimised, Focus, Close, FullScreenOn, FullScreenOff, Screenshot };

// A texture the toolkit owns; 0 is no texture.
using TextureId = std::uint64_t;

using RgbaPicture = platform::RgbaPicture;

// What the frame logic may ask of the main window's state.
struct WindowState {
  bool visible = true;
  bool minimised = false;
  bool foreground = true;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual void viewport(ViewportCommand command) = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  // Opens a web address in the user's browser. The caller has checked the address
  // (open_web_address); implementations pass it on as one argument, never through a shell. A
  // machine without a browser opener is an error.
  virtual core::Status open_url(const std::string& url) = 0;
  // Uploads a picture under a name with linear filtering; an empty picture gives a 0 x 0 texture.
  virtual TextureId load_texture(const std::string& name, const RgbaPicture& picture) = 0;
  // Replaces a texture's pixels with a picture of the same size as the one it was made from.
  virtual void update_texture(TextureId texture, const RgbaPicture& picture) = 0;
  virtual void free_texture(TextureId texture) = 0;
  // Registers the window's fonts in the current ImGui context (install_fonts); the fake keeps
  // ImGui's built-in font.
  virtual void install_fonts() = 0;
  // Asks for the next frame no later than `delay` from now (0: at once). The earliest request of a
  // frame wins; without any request the next frame waits for input.
  virtual void request_repaint(std::chrono::milliseconds delay) = 0;
  // A function that wakes the GUI thread for a frame at once; any thread may call it, also after
  // the window closed (it then does nothing).
  virtual std::function<void()> repaint_from_any_thread() = 0;
  // The primary monitor's size in pixels.
  virtual std::pair<int, int> monitor_size() = 0;
  // The window's state; none while the window's handle is not known to the rest of the program
  // (the tray has not stored it).
  virtual std::optional<WindowState> window_state() = 0;
  // The window as other threads reach it (tray, single-instance listener, relaunch); none when
  // the window is not an X11 window.
  virtual std::shared_ptr<update::MainWindowHandle> native_window() = 0;
  // The picture of the screenshot command, delivered with the input of a later frame; taken once.
  virtual std::optional<RgbaPicture> take_screenshot() = 0;
  virtual core::Clock& clock() = 0;
};

}  // namespace ui
