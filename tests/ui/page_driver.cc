#include "page_driver.h"

#include "ui/pages/central_page.h"
#include "ui/pages/widgets.h"

namespace ui_test {

namespace {
constexpr float kPageWidth = 1116;   // the central page of a 1180-wide window
constexpr float kPageHeight = 4000;  // tall enough that no control is clipped
}  // namespace

PageDriver::PageDriver(settings::Config config, bool demo) {
  fake.file = std::move(config);
  ui::GuiOptions o;
  o.demo = demo;
  start(std::move(o));
  (void)take_requests();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kPageWidth, kPageHeight);
  // Steps follow each other within a few frames: two of them must not read as a double click.
  io.MouseDoubleClickTime = 0;
  ui::pages::record_widget_rects(true);
}

PageDriver::~PageDriver() { ui::pages::record_widget_rects(false); }

void PageDriver::edit_with(EditingPage body, bool heartbeat_due) {
  page = [this, body, heartbeat_due](std::vector<ui::UiAction>& raised) {
    const settings::Config before = state->config;
    bool changed = false;
    body(*state, changed, raised);
    if (!changed) return;
    ++changes;
    if (heartbeat_due) state->last_heartbeat.reset();
    ui::pages::save_changed_page(*state, before);
  };
  draw();
}

void PageDriver::draw() {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kPageWidth, kPageHeight));
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  page(actions);
  ImGui::End();
  ImGui::Render();
}

bool PageDriver::shown(const std::string& id) const { return ui::pages::widget_rect(id).has_value(); }

ImVec2 PageDriver::centre(const std::string& id) const {
  auto r = ui::pages::widget_rect(id);
  if (!r) {
    ADD_FAILURE() << "not drawn: " << id;
    return ImVec2(-1000, -1000);
  }
  return ImVec2((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2);
}

void PageDriver::click(const std::string& id) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = centre(id);
  draw();
  io.MouseDown[0] = true;
  draw();
  io.MouseDown[0] = false;
  draw();
}

void PageDriver::type_into(const std::string& id, const std::string& text) {
  click(id);
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  draw();
}

void PageDriver::drag(const std::string& id, float dx) {
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 at = centre(id);
  io.MousePos = at;
  draw();
  io.MouseDown[0] = true;
  draw();
  for (int step = 1; step <= 4; ++step) {
    io.MousePos = ImVec2(at.x + dx * step / 4, at.y);
    draw();
  }
  io.MouseDown[0] = false;
  draw();
}

}  // namespace ui_test
