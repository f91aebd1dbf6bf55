#include "update/update_workers.h"

#include "core/helpers.h"
#include "core/random.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "update/install_layout.h"
#include "update/relaunch.h"

namespace update {
namespace {

constexpr std::uint64_t kReleaseIntervalMs = 3'600'000;
constexpr std::uint64_t kOtherIntervalMs = 30'000;
constexpr std::uint64_t kFirstDelayMs = 15'000;
constexpr std::uint64_t kFirstDelaySpreadMs = 15'000;

// The outcome of an install attempt: Ready, UpToDate for -1205, else the error's classification.
UpdateOutcome install_outcome(const UpdateResult<std::string>& result, std::string_view server) {
  if (result) return Ready{*result};
  if (result.error().code == kNothingToDo) return UpToDate{};
  return classify_update_error(server, result.error());
}

UpdateOutcome check_outcome(const UpdateResult<std::optional<std::string>>& result, std::string_view server) {
  if (!result) return classify_update_error(server, result.error());
  if (*result) return Available{**result};
  return UpToDate{};
}

// The loop both automatic workers run; `report` gets each outcome, Ready last.
void automatic_worker(const WorkerPlaces& places, const std::function<void(const UpdateOutcome&)>& report) {
  core::Clock& clock = places.clock ? *places.clock : core::system_clock();
  const auto draw = places.random_between ? places.random_between
                                          : [](std::uint64_t lo, std::uint64_t hi) { return core::random_between(lo, hi); };
  const auto load = places.load_config ? places.load_config : [] { return settings::load_config(); };
  const UpdateRoutes& routes = places.routes ? *places.routes : real_update_routes();
  const auto sync_version = places.sync_uninstall_version ? places.sync_uninstall_version : [] { sync_uninstall_version(); };

  std::uint32_t server_down = 0;
  clock.sleep_for(std::chrono::milliseconds(kFirstDelayMs + draw(0, kFirstDelaySpreadMs)));
  for (;;) {
    const settings::Config config = load();
    std::uint64_t interval = config.update_channel == "release" ? kReleaseIntervalMs : kOtherIntervalMs;
    UpdateOutcome outcome;
    if (config.auto_update) {
      auto result = check_and_update(config.server_url, config.update_channel, config.update_block_hash, routes);
      outcome = install_outcome(result, config.server_url);
    } else {
      outcome = check_outcome(query_update(config.server_url, config.update_channel, config.update_block_hash, routes),
                              config.server_url);
    }
    if (std::holds_alternative<UpToDate>(outcome)) sync_version();
    report(outcome);
    if (std::holds_alternative<Ready>(outcome)) return;
    if (std::holds_alternative<UpToDate>(outcome) || std::holds_alternative<Available>(outcome)) {
      server_down = 0;
    } else if (std::holds_alternative<ServerDown>(outcome)) {
      ++server_down;
      const std::uint64_t base = core::reconnect_backoff_base(server_down);
      interval = std::min(interval, draw(base, base * 2));
    }
    clock.sleep_for(std::chrono::milliseconds(interval));
  }
}

}  // namespace

void ui_update_worker(core::Sender<UpdateOutcome> outcomes, std::function<void()> wake, const WorkerPlaces& places) {
  automatic_worker(places, [&](const UpdateOutcome& outcome) {
    (void)outcomes.send(outcome);
    if (wake) wake();
  });
}

void service_update_worker(const WorkerPlaces& places) { automatic_worker(places, update_outcome_log); }

void manual_update_worker(core::Sender<UpdateOutcome> outcomes, bool install, std::string server, std::string channel,
                          std::string block_hash, const UpdateRoutes& routes) {
  UpdateOutcome outcome = install ? install_outcome(install_update_or_reinstall(server, channel, block_hash, routes), server)
                                  : check_outcome(query_update(server, channel, block_hash, routes), server);
  (void)outcomes.send(std::move(outcome));
}

std::optional<std::string> update_outcome_line(const UpdateOutcome& outcome) {
  if (auto* ready = std::get_if<Ready>(&outcome)) return "[update] 새 버전 " + ready->version + " 설치됨 · 다시 시작합니다";
  if (auto* available = std::get_if<Available>(&outcome))
    return "[update] 새 버전 " + available->version + " 이 있습니다 (수동 모드)";
  if (auto* failed = std::get_if<Failed>(&outcome)) return "[update] " + update_error_text(failed->error);
  if (auto* down = std::get_if<ServerDown>(&outcome))
    return "[update] 업데이트 서버(" + down->host + ")가 응답하지 않습니다 · 곧 다시 확인합니다";
  return std::nullopt;
}

void update_outcome_log(const UpdateOutcome& outcome) {
  if (auto line = update_outcome_line(outcome)) settings::service_log(*line);
  if (std::holds_alternative<Ready>(outcome) && relaunch({"--host-service"})) end_process(0);
}

}  // namespace update
