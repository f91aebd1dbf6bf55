// Drives one page of the main window headlessly: the page is drawn in a window that fills a tall
// display (so no control is clipped), the controls are found by their widget ids, and the mouse and
// the keyboard act on them as a user would, one frame per step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "window_fixture.h"

namespace ui_test {

class PageDriver : public Window {
 public:
  // A window started with these settings (demo mode when asked).
  explicit PageDriver(settings::Config config = signed_in_config(), bool demo = false);
  ~PageDriver();

  // The page: drawn once per frame; actions it raises gather in `actions`.
  std::function<void(std::vector<ui::UiAction>&)> page;
  std::vector<ui::UiAction> actions;

  // A page that edits the settings and reports a change, saved after it as the central page does
  // (`heartbeat_due`: the host page also makes the heartbeat due). Draws the first frame.
  using EditingPage = void (*)(ui::AppState&, bool&, std::vector<ui::UiAction>&);
  void edit_with(EditingPage body, bool heartbeat_due = false);
  int changes = 0;  // frames in which the page reported a change

  // One frame of the page alone.
  void draw();
  // Whether the widget was drawn in the last frame.
  bool shown(const std::string& id) const;
  // Presses and releases the left button on the widget (drawn in the last frame).
  void click(const std::string& id);
  // Clicks the widget, then types the text into it.
  void type_into(const std::string& id, const std::string& text);
  // Presses on the widget, moves the pointer by dx points and releases.
  void drag(const std::string& id, float dx);

 private:
  ImVec2 centre(const std::string& id) const;
};

}  // namespace ui_test
