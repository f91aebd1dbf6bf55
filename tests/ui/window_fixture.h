// A headless main window: an ImGui context without a renderer, a fake toolkit on a fake clock and
// window services whose threads and services only record what the frames asked of them. The
// test's side of the API worker's channels lets a test read the requests and answer them.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_state.h"
#include "ui/frame.h"

namespace ui_test {

using namespace std::chrono_literals;

class FakeToolkit : public ui::Toolkit {
 public:
  void viewport(ui::ViewportCommand c) override { commands.push_back(c); }
  void set_clipboard(const std::string& text) override { clipboard.push_back(text); }
  core::Status open_url(const std::string& url) override {
    opened.push_back(url);
    if (!browser) return core::not_found("xdg-open is not in PATH");
    return {};
  }
  bool browser = true;  // false: the machine has no browser opener
  ui::TextureId load_texture(const std::string& name, const ui::RgbaPicture&) override {
    textures.push_back(name);
    return textures.size();
  }
  void update_texture(ui::TextureId id, const ui::RgbaPicture&) override { updated.push_back(id); }
  void free_texture(ui::TextureId id) override { freed.push_back(id); }
  void install_fonts() override {}
  void request_repaint(std::chrono::milliseconds delay) override {
    if (!repaint || delay < *repaint) repaint = delay;
  }
  std::function<void()> repaint_from_any_thread() override {
    return [] {};
  }
  std::pair<int, int> monitor_size() override { return {2560, 1440}; }
  std::optional<ui::WindowState> window_state() override { return window; }
  std::shared_ptr<update::MainWindowHandle> native_window() override { return nullptr; }
  std::optional<ui::RgbaPicture> take_screenshot() override { return std::exchange(screenshot, std::nullopt); }
  core::Clock& clock() override { return fake_clock; }

  core::FakeClock fake_clock;
  std::vector<ui::ViewportCommand> commands;
  std::vector<std::string> clipboard, opened, textures;  // textures: names, the id is index + 1
  std::vector<ui::TextureId> updated, freed;
  std::optional<std::chrono::milliseconds> repaint;  // the earliest request of the last frame
  std::optional<ui::WindowState> window;
  std::optional<ui::RgbaPicture> screenshot;
};

// Window services that record; the settings file is a record in memory that can refuse writes.
struct FakeServices {
  FakeServices();

  ui::WindowServices services;
  std::vector<std::string> started;  // thread starts, by name, in order
  std::optional<core::Sender<api::ApiReply>> replies;
  std::optional<core::Receiver<api::ApiRequest>> request_rx;
  std::optional<core::Sender<ui::UpdateOutcome>> update_tx;  // the background worker's sender
  std::optional<core::Sender<api::CctvFetchResult>> cctv_tx;  // the fetch thread's sender
  std::optional<core::Sender<std::set<std::string>>> viewers_tx;  // the viewer watch's sender
  std::shared_ptr<std::atomic<bool>> viewer_watch_on;
  settings::Config file;       // config.json as written
  int writes = 0;              // successful writes of config.json
  bool refuse_writes = false;  // writes fail with an error
  std::vector<std::string> log;
  struct Launch {
    std::string server, session, node, secret, viewer_name;
    viewer::ReceiveSettings receive;
    std::uint32_t relay_mode = 0;
  };
  std::vector<Launch> launches;
  bool launch_fails = false;
  std::vector<ui::HostNetworkStart> networks;
  std::vector<ui::ManualUpdate> manual_updates;
  bool service_serves_screen = false;
  bool installed = false;  // unattended access is installed
  ui::UnattendedStatus unattended{false, "꺼짐 — 로그인한 사람이 있고 이 창이 열려 있을 때만 접속됩니다"};
  std::shared_ptr<ui::InstallSlot> install_slot;  // the slot of the last elevated run asked for
  bool exe_replaced = false;
  int clean_marks = 0;
  std::optional<std::string> pending_server, pending_rename;
  std::optional<std::filesystem::path> ui_program;
  std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>>> programs;
  std::vector<std::vector<std::string>> relaunches;
  bool relaunch_ok = true;
};

// One window under test.
class Window {
 public:
  Window();
  ~Window();

  // Builds the state (app_new) with these options and arguments.
  void start(ui::GuiOptions options = {}, std::vector<std::string> args = {"quillmere.exe"});
  // One frame; the toolkit's repaint request is reset before it.
  void frame();
  void advance(std::chrono::milliseconds d) { tk.fake_clock.advance(d); }
  // Every request sent since the last call.
  std::vector<api::ApiRequest> take_requests();
  void reply(api::ApiReply r) { (void)fake.replies->send(std::move(r)); }
  // A signed-in settings record: token, account, hosting on.
  static settings::Config signed_in_config();

  FakeToolkit tk;
  FakeServices fake;
  std::optional<ui::AppState> state;

 private:
  ImGuiContext* context_ = nullptr;
};

// Runs frames (the fake clock standing) until `done` holds, for a window whose worker threads answer
// on their own (a real API worker, say); generous, as the machine may be loaded.
template <typename Pred>
bool frames_until(Window& w, Pred done) {
  for (int i = 0; i < 6000; ++i) {
    w.frame();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <typename T>
std::vector<T> of_kind(const std::vector<api::ApiRequest>& requests) {
  std::vector<T> out;
  for (const auto& r : requests)
    if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
  return out;
}

api::Host host(std::string peer_id, std::string name, bool online = true);

}  // namespace ui_test
