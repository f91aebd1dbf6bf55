#include "ui/app_state.h"

#include <imgui.h>


#include "api/api_client.h"
#include "core/helpers.h"
#include "ui/cctv.h"
#include "ui/connect.h"
#include "ui/gui_window.h"
#include "ui/pages/widgets.h"

namespace ui {
namespace {

ImVec4 rgb(std::uint32_t c) {
  return ImVec4(static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
                static_cast<float>(c & 0xFF) / 255.0f, 1.0f);
}

// The first host of the demo list that is online and not this computer.
const api::Host* first_other_online(const std::vector<api::Host>& hosts) {
  for (const auto& h : hosts)
    if (h.online && !h.is_self) return &h;
  return nullptr;
}

}  // namespace

std::uint8_t start_tab(const std::optional<std::string>& value) {
  if (!value) return kTabComputers;
  if (*value == "host") return kTabHost;
  if (*value == "cctv" || *value == "cctv-single" || *value == "cctv-connect") return kTabCctv;
  if (*value == "settings") return kTabSettings;
  if (*value == "guide") return kTabGuide;
  return kTabComputers;
}

api::Host demo_host(std::string peer_id, std::string name, std::string remote_id, bool online, bool is_self,
                    bool guest_and_public, std::uint32_t players, api::HostUser owner) {
  api::Host h;
  h.peer_id = std::move(peer_id);
  h.name = std::move(name);
  h.build = std::string(core::kProgramVersion);
  h.players = players;
  h.max_players = 2;
  h.is_self = is_self;
  h.guest_access = guest_and_public;
  h.user = std::move(owner);
  h.remote_id = std::move(remote_id);
  h.online = online;
  h.is_public = guest_and_public;
  h.platform = "windows";
  h.last_seen_secs = online ? 4 : 3600;
  return h;
}

std::vector<api::Host> demo_hosts() {
  const api::HostUser me{1, "데모 사용자"};
  const api::HostUser team{2, "디자인팀"};
  return {demo_host("DemoStudioPC00000000000001", "스튜디오 워크스테이션", "184 223 901", true, false, false, 0, me),
          demo_host("DemoOfficeRender0000000002", "렌더 서버 #2", "512 007 338", true, false, true, 1, team),
          demo_host("DemoLaptop0000000000000003", "이 노트북", "903 114 270", true, true, false, 0, me),
          demo_host("DemoHomePC0000000000000004", "집 데스크톱", "771 450 112", false, false, false, 0, me)};
}

// The viewer window's fonts serve this window too, at this window's sizes.
std::shared_ptr<BakedFonts> bake_main_window_fonts(float pixels_per_point) {
  return bake_fonts(pixels_per_point, pages::window_texts(), pages::main_window_font_plan());
}

void apply_theme() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  ImVec4* c = style.Colors;
  // Windows that float (dialogs, popups) take the window fill; panels set their own fill.
  c[ImGuiCol_WindowBg] = rgb(0x1a1d25);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = rgb(0x1a1d25);
  c[ImGuiCol_MenuBarBg] = rgb(0x101218);
  c[ImGuiCol_TitleBg] = rgb(0x101218);
  c[ImGuiCol_TitleBgActive] = rgb(0x101218);
  c[ImGuiCol_TitleBgCollapsed] = rgb(0x101218);
  // Text fields and check boxes: the extreme background, outlined like inactive widgets.
  c[ImGuiCol_FrameBg] = rgb(0x0c0e13);
  c[ImGuiCol_FrameBgHovered] = rgb(0x0c0e13);
  c[ImGuiCol_FrameBgActive] = rgb(0x0c0e13);
  c[ImGuiCol_Border] = rgb(0x484f60);
  c[ImGuiCol_Separator] = rgb(0x262a36);
  c[ImGuiCol_SeparatorHovered] = rgb(0x6e7891);
  c[ImGuiCol_SeparatorActive] = rgb(0x6e7891);
  c[ImGuiCol_Text] = rgb(0xe6e8ee);
  c[ImGuiCol_TextDisabled] = rgb(0x6b7280);
  c[ImGuiCol_TextSelectedBg] = ImVec4(0x3b / 255.0f, 0x82 / 255.0f, 0xf6 / 255.0f, 0.6f);
  c[ImGuiCol_CheckMark] = rgb(0xe6e8ee);
  c[ImGuiCol_SliderGrab] = rgb(0x3b82f6);
  c[ImGuiCol_SliderGrabActive] = rgb(0x609bfa);
  c[ImGuiCol_Button] = rgb(0x222631);
  c[ImGuiCol_ButtonHovered] = rgb(0x2c313e);
  c[ImGuiCol_ButtonActive] = rgb(0x343a4a);
  c[ImGuiCol_Header] = rgb(0x222631);
  c[ImGuiCol_HeaderHovered] = rgb(0x2c313e);
  c[ImGuiCol_HeaderActive] = rgb(0x343a4a);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = rgb(0x2c313e);
  c[ImGuiCol_ScrollbarGrabHovered] = rgb(0x343a4a);
  c[ImGuiCol_ScrollbarGrabActive] = rgb(0x484f60);
  c[ImGuiCol_NavHighlight] = rgb(0x3b82f6);
  style.FrameRounding = 8;
  style.GrabRounding = 8;
  style.PopupRounding = 8;
  style.ChildRounding = 8;
  style.FrameBorderSize = 1;
  style.PopupBorderSize = 1;
  style.ItemSpacing = ImVec2(10, 10);
  // Buttons 14 x 7 inside; with the 15-point body text that makes interactive widgets 30 high.
  style.FramePadding = ImVec2(14, 7.5f);
}

RgbaPicture program_picture() { return program_icon(); }

TextureId load_logo_texture(Toolkit& toolkit) { return toolkit.load_texture("logo", program_picture()); }

void enter_demo(AppState& state) {
  if (!state.real_config) state.real_config = state.config;
  // What the status line said of the real account is not true of the demo.
  state.status.clear();
  state.status_is_error = false;
  state.status_expires_at.reset();
  state.connecting.reset();
  state.demo = true;
  state.hosts = demo_hosts();
  state.hosts_loaded = true;
  state.config.user_name = "데모 사용자";
  state.signed_in = true;
  // The demo's pictures, however the demo was entered (at start or from the sign-in page).
  state.cctv_tiles.clear();
  make_demo_cctv_tiles(state);
}

void leave_demo(AppState& state) {
  if (state.real_config) state.config = *std::exchange(state.real_config, std::nullopt);
  state.demo = false;
  state.cctv_tiles.clear();  // the demo's pictures are no real computer's
}

core::Status change_config(AppState& state, const std::function<void(settings::Config&)>& change) {
  change(state.config);
  if (state.demo) return {};
  return state.svc().update_config(change);
}

const settings::Config& hosting_config(const AppState& state) {
  return state.real_config ? *state.real_config : state.config;
}

AppState app_new(Toolkit& toolkit, WindowServices& services, GuiOptions options, std::vector<std::string> args) {
  AppState s;
  s.toolkit = &toolkit;
  s.services = &services;
  s.args = std::move(args);
  s.demo = options.demo;
  s.screenshot_path = options.screenshot;
  s.link_peer_id = options.link_peer_id;
  s.link_secret = options.link_secret;
  const Repaint repaint = toolkit.repaint_from_any_thread();

  // 1, 2: fonts and look.
  toolkit.install_fonts();
  apply_theme();

  // 3: the instance lock; its channel goes to the listener.
  s.instance_lock = std::move(options.instance_lock);
  if (s.instance_lock && s.instance_lock->channel) {
    auto [tx, rx] = core::channel<std::string>();
    services.start_instance_listener(std::move(s.instance_lock->channel), std::move(tx), repaint);
    s.link_rx.emplace(std::move(rx));
  }
  // 4, 5: the other user's notice; the tray for the lock holder's window.
  s.already_running = std::move(options.notice);
  if (s.instance_lock && !s.already_running) {
    if (auto window = toolkit.native_window()) services.start_tray(std::move(window));
  }

  // 6: settings, written back at once so a fresh computer keeps its identity: the load itself
  // saves a fresh computer's, so that the identity the window hosts and registers with is the one
  // in the file. Another user's instance and demo mode touch no file.
  const bool writes_settings = !s.already_running && !s.demo;
  s.config = writes_settings ? services.load_or_create_config() : services.load_config();
  if (writes_settings) (void)services.update_config([](settings::Config&) {});
  if (s.demo) s.real_config = s.config;

  // 7 to 14.
  s.api.emplace(services.start_api_worker(repaint));
  s.login_email = s.config.email;
  s.signed_in = !s.config.session_id.empty() || s.demo;
  s.tab = start_tab(options.start_tab);
  const Instant now = toolkit.clock().now();
  s.next_me_at = now + std::chrono::milliseconds(core::random_refresh_delay());
  if (s.demo && options.start_tab == "whatsnew") {
    s.whats_new = WhatsNew{"2026-11-09",
                           "· 업데이트 방식을 자동/수동 중에서 고를 수 있습니다.\n"
                           "· 관리자 콘솔에서 노드별 버전을 보고 업데이트를 요청할 수 있습니다.",
                           10};
  }
  s.hosting_line = "꺼짐";
  s.started_at = now;
  s.exe_stamp = services.exe_stamp();
  s.handover_check_at = now;
  s.logo = load_logo_texture(toolkit);
  if (s.demo && options.start_tab == "notice") {
    s.downtime_notice = DowntimeNotice{"서버 점검 안내",
                                       "오늘 22:00~22:30 서버 점검이 있습니다. 그동안 접속이 끊길 수 있습니다.",
                                       "자세히", "http://127.0.0.1:21180/", 1};
  }
  s.next_downtime_at = now;
  s.last_rotation = now;
  s.host_refresh_ms = 20'000;

  // 15: beside another user's instance nothing else starts.
  if (s.already_running) return s;

  const bool threads = !s.demo && !s.screenshot_path;
  // 16: CCTV threads and the viewer watch.
  if (threads) {
    services.start_cctv_upload(s.cctv_upload_settings);
    auto [cctv_tx, cctv_rx] = core::channel<api::CctvFetchResult>();
    services.start_cctv_fetch(s.cctv_wanted, std::move(cctv_tx), repaint);
    s.cctv_rx.emplace(std::move(cctv_rx));
    auto [viewers_tx, viewers_rx] = core::channel<std::set<std::string>>();
    services.start_viewer_watch(s.viewer_watch_on, std::move(viewers_tx), repaint);
    s.viewers_rx.emplace(std::move(viewers_rx));
  }

  // 17: demo data, or the first account request.
  if (s.demo) {
    enter_demo(s);
    if (const api::Host* host = first_other_online(s.hosts)) {
      if (options.start_tab == "resolution") {
        viewer::ReceiveSettings r = viewer::receive_settings_from(s.config);
        r.mode = 1;
        s.resolution_dialog = ResolutionDialog{*host, r};
      } else if (options.start_tab == "cctv-single") {
        s.cctv_single = host->peer_id;
      } else if (options.start_tab == "cctv-connect") {
        RemoteTarget target = remote_target(*host, now);
        target.seen_running = true;
        s.remote_targets[host->peer_id] = std::move(target);
      }
    }
  } else if (s.signed_in) {
    (void)s.api->requests.send(api::request::Me{s.config.server_url, s.config.session_id});
  }

  // 18: the background update worker.
  if (threads) {
    auto [tx, rx] = core::channel<UpdateOutcome>();
    services.start_update_worker(tx, repaint);
    s.update_rx.emplace(std::move(rx));
    s.update_tx.emplace(std::move(tx));
  }
  return s;
}

void start_hosting_engine(AppState& s) {
  if (s.engine_started || s.demo || !s.config.host_enabled || s.config.session_id.empty()) return;
  s.engine_started = true;
  s.access_keys->set(host::access_keys(s.config));
  s.hosting->store(true);
  s.host_network = s.svc().start_host_network(HostNetworkStart{s.config.server_url, s.config.session_id, s.config.peer_id,
                                              s.config.host_name, s.access_keys, s.hosting});
}

}  // namespace ui
