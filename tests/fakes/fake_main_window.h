// A main window for tests: its state is set by the test, its commands are counted.
#pragma once

#include <atomic>

#include "update/main_window_cell.h"

namespace fakes {

class FakeMainWindow : public update::MainWindowHandle {
 public:
  void show() override {
    ++shows;
    visible = true;
    minimised = false;
    foreground = true;
  }
  void hide() override {
    ++hides;
    visible = false;
  }
  void close() override { ++closes; }
  bool is_visible() const override { return visible; }
  bool is_minimised() const override { return minimised; }
  bool is_foreground() const override { return foreground; }

  std::atomic<bool> visible{true};
  std::atomic<bool> minimised{false};
  std::atomic<bool> foreground{true};
  std::atomic<int> shows{0};
  std::atomic<int> hides{0};
  std::atomic<int> closes{0};
};

}  // namespace fakes
