// The three operations through which every part of the program asks for an update, and the
// --update-check mode.
//
// check_and_update decides where an update is applied: in machine-wide mode a process that runs
// the installed copy and is neither the node service nor the installer asks the node service
// through the command pipe (the installed folder is the service's to change); every other process
// updates its own copy with self_update, and a window process running another copy then also asks
// a fully working node service to update the installed one. install_update_or_reinstall adds the
// elevated reinstall for the window's install button; query_update is the check-only twin. A failed
// attempt on a channel other than "release" is made once more on "release" (-8000, -1200, -100).
//
// All of them block the calling thread for the whole attempt (downloads included): call them from
// an update thread, the pipe handler or a command mode, never from the window's drawing thread.
// Nothing here takes a lock; attempts made at once are not serialised (the release installer's
// lock file orders installs into one folder).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/log_sink.h"
#include "update/update_error.h"

namespace update {

// The roads an update may take; real_update_routes() holds the program's own, tests replace some.
struct UpdateRoutes {
  std::function<UpdateResult<std::string>(std::string_view server, std::string_view block_hash,
                                          std::string_view channel)>
      self_update;
  std::function<UpdateResult<std::optional<std::string>>(std::string_view server, std::string_view block_hash,
                                                         std::string_view channel)>
      query_available_update;
  std::function<bool()> machine_wide_mode;
  std::function<std::optional<std::filesystem::path>()> running_exe_path;
  std::function<std::optional<std::filesystem::path>()> installed_exe_path;
  std::function<bool()> node_service_fully_on;  // unattended_status_text's flag
  std::function<core::Status()> request_service_update;
  std::function<core::Status(std::string_view option)> run_elevated;
  LogSink log;
};
const UpdateRoutes& real_update_routes();

// A version text (the update was installed) or the UpdateError of the attempt.
UpdateResult<std::string> check_and_update(std::string_view server, std::string_view channel,
                                           std::string_view block_hash,
                                           const UpdateRoutes& routes = real_update_routes());

// check_and_update; in machine-wide mode a -1202 failure runs the elevated installer instead
// ("새 버전 (무인 접속과 함께)" on success, -1202 with its error text otherwise).
UpdateResult<std::string> install_update_or_reinstall(std::string_view server, std::string_view channel,
                                                      std::string_view block_hash,
                                                      const UpdateRoutes& routes = real_update_routes());

// The version of a newer release, nothing when there is none, or an error. Changes nothing.
UpdateResult<std::optional<std::string>> query_update(std::string_view server, std::string_view channel,
                                                      std::string_view block_hash,
                                                      const UpdateRoutes& routes = real_update_routes());

// --update-check: check_and_update with the settings' server, channel and block hash. Prints
// "업데이트 완료: {version} (다시 시작하면 적용됩니다)" (exit code 0) or the error's text form (exit
// code 0 for -1205, else 1) on standard output. Logs and restarts nothing of its own.
int update_check_mode();

}  // namespace update
