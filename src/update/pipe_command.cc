#include "update/pipe_command.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/thread_start.h"
#include "service/command_pipe.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "update/relaunch.h"
#include "update/update_entry.h"

namespace update {
namespace {

// Any local user may send requests as fast as the service answers them: their lines are limited.
void log(std::string_view line) {
  static settings::RepeatedLineLimit* limit = new settings::RepeatedLineLimit;  // used until the process ends
  limit->write(line);
}

}  // namespace

bool service_pipe_command(const std::string& request) {
  if (service::pipe_command_of(request) != "UPDATE") {
    log("[pipe] 알 수 없는 명령을 거절했습니다");
    return false;
  }
  log("[pipe] 창이 업데이트를 맡겼습니다 · 지금 확인합니다");
  const settings::Config config = settings::load_config();
  auto result = check_and_update(config.server_url, config.update_channel, config.update_block_hash);
  if (!result) {
    if (result.error().code == kNothingToDo) return true;
    log("[update] " + update_error_text(result.error()));
    return false;
  }
  settings::service_log("[update] 새 버전 " + *result + " 설치됨 · 답한 뒤 다시 시작합니다");
  (void)core::start_detached(restart_service_later);
  return true;
}

std::function<bool(const std::string&)> spaced_pipe_command(std::chrono::milliseconds spacing, core::Clock* clock,
                                                           std::function<bool(const std::string&)> command) {
  struct Last {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> ended;  // guarded by mu
    bool answer = false;                                        // guarded by mu
  };
  auto last = std::make_shared<Last>();
  core::Clock* time = clock ? clock : &core::system_clock();
  return [=, command = std::move(command)](const std::string& request) {
    if (service::pipe_command_of(request) != "UPDATE") return command(request);
    std::lock_guard lock(last->mu);
    if (last->ended && time->now() - *last->ended < spacing) return last->answer;
    last->answer = command(request);
    last->ended = time->now();
    return last->answer;
  };
}

void restart_service_later() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (relaunch({"--host-service"})) end_process(0);
}

}  // namespace update
