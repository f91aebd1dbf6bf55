// The process-wide cells through which threads other than the GUI thread reach the main window and
// the tray: the main-window handle, the tray handle and the time of the last show.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {
class TrayShell;
}

namespace app {

// The built-in main window as other threads see it (the tray thread, the single-instance listener,
// relaunch). Implemented by the GUI window. Every method is safe from any thread and never waits for
// the GUI thread: the queries read state that the GUI thread keeps current from its window events,
// and the commands post a request to the GUI thread and wake its event loop (glfwPostEmptyEvent).
// An implementation must stay callable after its window has closed (the cell keeps it alive); the
// commands then do nothing.
class MainWindowHandle {
 public:
  virtual ~MainWindowHandle() = default;

  // Shows the window, restores it when minimised and brings it to the front with the input focus.
  virtual void show() = 0;
  // Hides the window (it leaves the taskbar).
  virtual void hide() = 0;
  // Asks the window to close, as the user's close button does; the normal close and exit path runs.
  virtual void close() = 0;

  virtual bool is_visible() const = 0;
  virtual bool is_minimised() const = 0;
  // True while the window has the input focus.
  virtual bool is_foreground() const = 0;
};

// The main-window cell: empty at start, set by spawn_tray_thread. Returns the handle it held before.
std::shared_ptr<MainWindowHandle> exchange_main_window(std::shared_ptr<MainWindowHandle> handle);
std::shared_ptr<MainWindowHandle> main_window();

// The tray cell: the tray thread's shell while the tray runs. Set by the tray thread once its
// window exists; taken out (and so cleared) by the main window's exit hook.
void set_tray_window(std::shared_ptr<platform::TrayShell> tray);
std::shared_ptr<platform::TrayShell> take_tray_window();

// When the main window was last shown by show_main_window, in milliseconds since 1970 (0: never).
void set_last_show_millis(std::uint64_t millis);
std::uint64_t last_show_millis();

}  // namespace app
