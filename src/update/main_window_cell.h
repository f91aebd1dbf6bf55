// The process-wide main-window cell: how threads other than the GUI thread (the tray thread, the
// single-instance listener, the relaunch) reach the built-in main window. Empty in every process
// without that window.
#pragma once

#include <memory>

namespace update {

// The built-in main window as other threads see it. Implemented by the GUI window. Every method is
// safe from any thread and never waits for the GUI thread: the queries read state that the GUI
// thread keeps current from its window events, and the commands post a request to the GUI thread
// and wake its event loop (glfwPostEmptyEvent). An implementation must stay callable after its
// window has closed (the cell keeps it alive); the commands then do nothing.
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

// The cell: empty at start, set once by the tray start of the main window (app::spawn_tray_thread).
// Returns the handle it held before.
std::shared_ptr<MainWindowHandle> exchange_main_window(std::shared_ptr<MainWindowHandle> handle);
std::shared_ptr<MainWindowHandle> main_window();

}  // namespace update
