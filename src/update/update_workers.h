// The threads that run update attempts in the background, and the node service's log of their
// outcomes.
//
// Each automatic worker (the window's ui_update_worker, the node service's service_update_worker)
// checks at a random moment 15 to 30 s after its start, then once an hour on the channel "release"
// and every 30 s on any other, waits less while the server does not answer (reconnect_backoff of
// the count of server-down passes: 30-60 s, 60-120 s ... 300-600 s, never more than the interval),
// and ends after it has installed an update. The settings are loaded afresh on every pass.
//
// Starting them (all thread bodies, run detached):
//   main window: ui_update_worker once when its state is built, with a sending end of its
//     UpdateOutcome channel and a callback that asks for a new frame; manual_update_worker for each
//     press of its check (install = false) or install (install = true) button, with the settings'
//     server, channel and block hash of that moment.
//   node service: service_update_worker once at the start of its main loop, after it has set
//     updates_in_process; its outcomes go to update_outcome_log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/clock.h"
#include "settings/config.h"
#include "update/update_entry.h"
#include "update/update_error.h"

namespace update {

// What an automatic worker waits and asks with; the defaults are the program's own.
struct WorkerPlaces {
  core::Clock* clock = nullptr;  // every sleep; nullptr: the system clock
  // A whole number drawn uniformly from [lo, hi]; empty: the system's random generator.
  std::function<std::uint64_t(std::uint64_t lo, std::uint64_t hi)> random_between;
  std::function<settings::Config()> load_config;  // empty: settings::load_config
  const UpdateRoutes* routes = nullptr;           // nullptr: real_update_routes()
  std::function<void()> sync_uninstall_version;  // empty: the install layout's
};

// Thread body of the window: reports every pass's outcome on `outcomes` and calls `wake` after
// each; returns after it has reported Ready. A closed channel does not stop it.
void ui_update_worker(core::Sender<UpdateOutcome> outcomes, std::function<void()> wake,
                      const WorkerPlaces& places = {});

// Thread body of the node service: reports through update_outcome_log; returns after Ready when no
// restart happened.
void service_update_worker(const WorkerPlaces& places = {});

// One button press: an install attempt (install_update_or_reinstall) or a check (query_update);
// sends exactly one outcome and returns. It neither wakes the window nor corrects the uninstall
// entry's version.
void manual_update_worker(core::Sender<UpdateOutcome> outcomes, bool install, std::string server, std::string channel,
                          std::string block_hash, const UpdateRoutes& routes = real_update_routes());

// The node service's line for an outcome, through settings::service_log: Ready "[update] 새 버전 {v}
// 설치됨 · 다시 시작합니다" and then a relaunch with "--host-service" (a started successor ends this
// process with status 0; under the service manager relaunch ends it with status 1), Available
// "[update] 새 버전 {v} 이 있습니다 (수동 모드)", UpToDate nothing, Failed "[update] {level label}
// {message}", ServerDown "[update] 업데이트 서버({host})가 응답하지 않습니다 · 곧 다시 확인합니다".
void update_outcome_log(const UpdateOutcome& outcome);
// The line alone; none for UpToDate.
std::optional<std::string> update_outcome_line(const UpdateOutcome& outcome);

}  // namespace update
