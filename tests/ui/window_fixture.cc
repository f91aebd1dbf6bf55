#include "window_fixture.h"

namespace ui_test {

FakeServices::FakeServices() {
  file = settings::config_defaults();
  auto& s = services;
  s.start_api_worker = [this](api::RepaintRequest) {
    auto [req_tx, req_rx] = core::channel<api::ApiRequest>();
    auto [rep_tx, rep_rx] = core::channel<api::ApiReply>();
    started.push_back("api");
    request_rx.emplace(std::move(req_rx));
    replies.emplace(std::move(rep_tx));
    return api::ApiWorkerEnds{std::jthread(), std::move(req_tx), std::move(rep_rx)};
  };
  s.start_instance_listener = [this](core::UniqueFd, core::Sender<std::string>, std::function<void()>) {
    started.push_back("instance");
  };
  s.start_tray = [this](std::shared_ptr<update::MainWindowHandle>) { started.push_back("tray"); };
  s.end_tray = [] {};
  s.start_cctv_upload = [this](std::shared_ptr<api::CctvUploadShared>) { started.push_back("cctv-upload"); };
  s.start_cctv_fetch = [this](auto, core::Sender<api::CctvFetchResult> tx, auto) {
    started.push_back("cctv-fetch");
    cctv_tx.emplace(std::move(tx));
  };
  s.start_viewer_watch = [this](std::shared_ptr<std::atomic<bool>> on, core::Sender<std::set<std::string>> tx, auto) {
    started.push_back("viewer-watch");
    viewer_watch_on = std::move(on);
    viewers_tx.emplace(std::move(tx));
  };
  s.start_update_worker = [this](core::Sender<ui::UpdateOutcome> tx, ui::Repaint) {
    started.push_back("update");
    update_tx.emplace(std::move(tx));
  };
  s.start_manual_update = [this](core::Sender<ui::UpdateOutcome>, ui::ManualUpdate m, ui::Repaint) {
    started.push_back("manual-update");
    manual_updates.push_back(std::move(m));
  };
  s.start_diagnostics = [this](std::shared_ptr<ui::DiagnosticsSlot> slot) {
    started.push_back("diagnostics");
    slot->set("diag report");
  };
  s.start_node_install = [this](std::shared_ptr<ui::InstallSlot> slot, bool on) {
    started.push_back(on ? "install-node" : "uninstall-node");
    install_slot = std::move(slot);
  };
  s.start_host_network = [this](ui::HostNetworkStart start) {
    started.push_back("host-network");
    networks.push_back(std::move(start));
    return nullptr;
  };
  s.load_config = [this] { return file; };
  s.load_or_create_config = [this] { return file; };
  s.update_config = [this](const std::function<void(settings::Config&)>& change) -> core::Status {
    if (refuse_writes) return core::permission_denied("config.json: 권한이 없습니다");
    change(file);
    ++writes;
    return {};
  };
  s.on_server_moved = [](const std::string&, const std::string&, const std::string&, std::uint32_t) {};
  s.take_pending_server_url = [this] { return std::exchange(pending_server, std::nullopt); };
  s.take_pending_rename = [this] { return std::exchange(pending_rename, std::nullopt); };
  s.heartbeat_record = [](const settings::Config& c) {
    api::HeartbeatBody b;
    b.peer_id = c.peer_id;
    b.engine_up = true;
    return b;
  };
  s.launch_viewer = [this](const std::string& server, const std::string& session, const std::string& node,
                           const std::string& secret, const viewer::ReceiveSettings& receive, const std::string& name,
                           std::uint32_t relay) -> core::Status {
    if (launch_fails) return core::not_found("원격 보기 프로그램을 찾을 수 없습니다");
    launches.push_back(Launch{server, session, node, secret, name, receive, relay});
    return {};
  };
  s.register_url_scheme = []() -> core::Status { return {}; };
  s.relaunch = [this](std::vector<std::string> args) {
    relaunches.push_back(std::move(args));
    return relaunch_ok;
  };
  s.find_ui_executable = [this] { return ui_program; };
  s.start_program = [this](const std::filesystem::path&, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
    programs.emplace_back(args, env);
    return true;
  };
  s.log = [this](std::string_view line) { log.emplace_back(line); };
  s.node_service_serves_screen = [this] { return service_serves_screen; };
  s.machine_wide_mode = [this] { return installed; };
  s.unattended_status = [this] { return unattended; };
  s.exe_stamp = [] { return std::optional<ui::ExeStamp>(ui::ExeStamp{1, 2}); };
  s.exe_replaced_since_start = [this](const std::optional<ui::ExeStamp>&) { return exe_replaced; };
  s.mark_clean_exit = [this] { ++clean_marks; };
}

Window::Window() {
  context_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1180, 740);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

Window::~Window() {
  state.reset();
  ImGui::DestroyContext(context_);
}

void Window::start(ui::GuiOptions options, std::vector<std::string> args) {
  state.emplace(ui::app_new(tk, fake.services, std::move(options), std::move(args)));
}

void Window::frame() {
  tk.repaint.reset();
  ImGui::NewFrame();
  ui::app_update(*state);
  ImGui::Render();
}

std::vector<api::ApiRequest> Window::take_requests() {
  std::vector<api::ApiRequest> out;
  while (auto r = fake.request_rx->try_recv()) out.push_back(std::move(*r));
  return out;
}

settings::Config Window::signed_in_config() {
  settings::Config c = settings::config_defaults();
  c.server_url = "http://server.test";
  c.session_id = "token-1";
  c.user_name = "Ann";
  c.user_id = 7;
  c.peer_id = "SelfPeer";
  c.owner_key = std::string(32, 'k');
  c.host_enabled = true;
  c.host_choice_made = true;
  return c;
}

api::Host host(std::string peer_id, std::string name, bool online) {
  api::Host h;
  h.peer_id = std::move(peer_id);
  h.name = std::move(name);
  h.online = online;
  h.user = api::HostUser{3, "Bo"};
  return h;
}

}  // namespace ui_test
