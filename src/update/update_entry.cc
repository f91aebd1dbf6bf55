#include "update/update_entry.h"

#include <cstdio>

#include "service/command_pipe.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/unattended_status.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "update/install_layout.h"
#include "update/server_road.h"
#include "platform/console.h"

namespace update {
namespace {

// One attempt on the channel, and once more on "release" when retry_on_release_channel says so;
// the second result replaces the first entirely.
template <typename Attempt>
auto with_release_retry(std::string_view channel, Attempt attempt) {
  auto result = attempt(channel);
  if (!result && retry_on_release_channel(channel, result.error())) return attempt("release");
  return result;
}

}  // namespace

const UpdateRoutes& real_update_routes() {
  static const UpdateRoutes routes{
      [](std::string_view server, std::string_view block_hash, std::string_view channel) {
        return self_update(server, block_hash, channel);
      },
      [](std::string_view server, std::string_view block_hash, std::string_view channel) {
        return query_available_update(server, block_hash, channel);
      },
      [] { return service::machine_wide_mode(); },
      [] { return running_exe_path(); },
      [] { return service::installed_exe_path(); },
      [] { return service::unattended_status_text().fully_on; },
      [] { return service::request_service_update(); },
      [](std::string_view option) { return service::run_elevated(option); },
      [](const std::string& line) { settings::service_log(line); },
  };
  return routes;
}

UpdateResult<std::string> check_and_update(std::string_view server, std::string_view channel,
                                           std::string_view block_hash, const UpdateRoutes& routes) {
  // 1. Route: the installed copy in machine-wide mode belongs to the node service.
  bool follow_up = false;
  if (!updates_in_process() && routes.machine_wide_mode()) {
    const auto running = routes.running_exe_path();
    const auto installed = routes.installed_exe_path();
    const bool same = running && installed && same_path(*running, *installed);
    if (same || (!running && !installed)) {
      // 4. Ask the node service.
      auto available = query_update(server, channel, block_hash, routes);
      if (!available) return available.error();
      if (!*available) return UpdateError{kNothingToDo, std::string(kUpToDateText)};
      if (core::Status asked = routes.request_service_update(); !asked)
        return UpdateError{kLocalFailure, asked.error().message};
      return **available;
    }
    follow_up = true;
  }

  // 2. This process's own copy.
  auto result = with_release_retry(channel, [&](std::string_view c) { return routes.self_update(server, block_hash, c); });

  // 3. A window running another copy also has a fully working node service update the installed one.
  if (result && follow_up && routes.node_service_fully_on()) {
    if (core::Status asked = routes.request_service_update(); !asked)
      routes.log("[update] 노드 서비스 업데이트 요청 실패: " + asked.error().message);
  }
  return result;
}

UpdateResult<std::string> install_update_or_reinstall(std::string_view server, std::string_view channel,
                                                      std::string_view block_hash, const UpdateRoutes& routes) {
  auto result = check_and_update(server, channel, block_hash, routes);
  if (result || result.error().code != kLocalFailure || !routes.machine_wide_mode()) return result;
  if (core::Status elevated = routes.run_elevated("--install-node"); !elevated)
    return UpdateError{kLocalFailure, elevated.error().message};
  return std::string("새 버전 (무인 접속과 함께)");
}

UpdateResult<std::optional<std::string>> query_update(std::string_view server, std::string_view channel,
                                                      std::string_view block_hash, const UpdateRoutes& routes) {
  return with_release_retry(
      channel, [&](std::string_view c) { return routes.query_available_update(server, block_hash, c); });
}

int update_check_mode() {
  const settings::Config config = settings::load_config();
  auto result = check_and_update(config.server_url, config.update_channel, config.update_block_hash);
  std::string line = result ? "업데이트 완료: " + *result + " (다시 시작하면 적용됩니다)" : update_error_text(result.error());
  platform::write_text(stdout, line + '\n');
  if (result) return 0;
  return result.error().code == kNothingToDo ? 0 : 1;
}

}  // namespace update
