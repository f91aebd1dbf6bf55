#include "service/screen_helper.h"

#include "host/backend_factory.h"
#include "platform/service_manager.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace {

core::Clock& clock_of(core::Clock* clock) { return clock ? *clock : core::system_clock(); }

std::unique_ptr<host::HostNetwork> start_x11_network(const settings::Config& config,
                                                     std::shared_ptr<host::SharedAccessKeys> keys,
                                                     std::shared_ptr<host::HostingFlag> hosting) {
  auto devices = host::make_backend("x11");
  if (!devices) {
    settings::service_log("[host-session] 화면을 보낼 수 없습니다: " + devices.error().message);
    return nullptr;
  }
  host::HostNetworkOptions options;
  options.devices = std::move(devices).value();
  return host::start_host_network(config.server_url, config.session_id, config.peer_id, config.host_name,
                                  std::move(keys), std::move(hosting), std::move(options));
}

}  // namespace

HelperDeps real_helper_deps() {
  HelperDeps deps;
  deps.log = [](const std::string& line) { settings::service_log(line); };
  deps.machine_wide_mode = [] { return machine_wide_mode(); };
  deps.node_service_enabled = [] { return node_service_enabled(); };
  deps.is_local_system = [] { return platform::wts::is_local_system(); };
  deps.is_remote_session = [] { return platform::wts::is_remote_session(); };
  deps.load_config = [] { return settings::load_config(); };
  deps.active_session_user = [] { return active_session_user(); };
  deps.active_user_session = [] { return active_user_session(); };
  deps.own_session = [] { return platform::wts::current_session_id(); };
  deps.start_network = start_x11_network;
  deps.write_alive = [] { write_host_session_alive(); };
  return deps;
}

bool screen_helper_pass(HelperState& state, const HelperDeps& deps) {
  core::Clock& clock = clock_of(deps.clock);
  // The service that started this helper gone or disabled turns unattended access off whatever the
  // mode was at the start; the machine-wide files going only when they were there at the start.
  if (!deps.node_service_enabled() || (state.unattended_at_start && !deps.machine_wide_mode())) {
    deps.log("[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다");
    return false;
  }
  const settings::Config config = deps.load_config();

  std::optional<SessionUser> user = deps.active_session_user();
  if (user && state.previous_user && *user != *state.previous_user)
    deps.log("[host-session] " + log_user_change(*state.previous_user, *user));
  state.previous_user = user;

  const std::uint32_t shown = deps.active_user_session();
  const bool mismatch = state.own_session && shown != kNoSession && shown != *state.own_session;
  state.hosting->store(mismatch ? false : config.host_enabled);

  if (mismatch) {
    if (!state.mismatch_since) state.mismatch_since = clock.now();
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *state.mismatch_since) >= kMismatchLimit) {
      deps.log("[host-session] 세션 " + std::to_string(*state.own_session) +
               " 이(가) 더 이상 보여 줄 화면이 아니어서 화면 도우미를 끝냅니다 (그 세션의 도우미가 이어받음)");
      return false;
    }
    clock.sleep_for(kHelperPassPeriod);
    return true;
  }

  state.keys->set(host::access_keys(config));
  if (!config.session_id.empty() && config.host_enabled) {
    if (!state.network_started) {
      state.network = deps.start_network(config, state.keys, state.hosting);
      deps.log("[host-session] 엔진 호스트 시작됨");
    }
    deps.write_alive();
    clock.sleep_for(kHelperPassPeriod);
    state.network_started = true;
    state.mismatch_since.reset();
    return true;
  }
  state.mismatch_since.reset();
  clock.sleep_for(kHelperPassPeriod);
  return true;
}

std::uint32_t host_session_main(const HelperDeps& deps) {
  deps.log("[host-session] 시작 (사용자 세션에서 화면 제공, 포트 " + std::to_string(host::kDirectPort) + ")" +
           (deps.is_remote_session() ? " · 원격 데스크톱(mstsc) 세션: mstsc와 같은 화면을 함께 보여 줍니다" : ""));
  if (deps.machine_wide_mode() && !deps.is_local_system()) {
    deps.log("[host-session] 사용자 권한으로 실행되어 UAC 화면을 다룰 수 없습니다 · 노드 서비스가 시스템 권한으로 다시 띄웁니다");
    return 0;
  }
  // A helper that comes up with neither unattended access nor a node service has nothing to serve
  // for: it was started by a service stopped a moment ago (unattended access being switched off),
  // and with unattended access off at start it would never look again.
  if (!deps.machine_wide_mode() && !deps.node_service_enabled()) {
    deps.log("[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다");
    return 0;
  }
  if (deps.spawn_exe_watch) deps.spawn_exe_watch();
  const settings::Config config = deps.load_config();
  HelperState state;
  state.keys = std::make_shared<host::SharedAccessKeys>();
  state.keys->set(host::access_keys(config));
  state.hosting = std::make_shared<host::HostingFlag>(config.host_enabled);
  state.own_session = deps.own_session();
  state.unattended_at_start = deps.machine_wide_mode();
  while (screen_helper_pass(state, deps)) {
  }
  return 0;
}

}  // namespace service
