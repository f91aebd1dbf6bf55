// The node service's handler of the command pipe (service/command_pipe.h): the command "UPDATE"
// runs the update check in the service's process and, after an installed update, restarts the
// service a second after the reply.
//
// The node service starts it as command_pipe_server(service_pipe_command) after it has set
// updates_in_process, so that the update is applied here and the unsigned server road stays shut.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/clock.h"

namespace update {

// Acts on the first line only (up to the first line feed, a carriage return before it removed),
// which must be exactly "UPDATE"; anything else logs "[pipe] 알 수 없는 명령을 거절했습니다" and
// gives false. Runs check_and_update with the settings on this thread: -1205 gives true silently,
// another error logs "[update] {error text}" and gives false, an installed version v logs "[update]
// 새 버전 {v} 설치됨 · 답한 뒤 다시 시작합니다", starts restart_service_later and gives true.
bool service_pipe_command(const std::string& request);

// Checks asked through the pipe are spaced this far apart (any local user may ask).
inline constexpr std::chrono::seconds kPipeCheckSpacing{60};

// The handler the node service serves: `command` (service_pipe_command) for requests, but an
// "UPDATE" that comes within `spacing` of the end of the last check it ran gets that check's
// answer without a new check, and without a line in the log. Other commands go to `command`.
std::function<bool(const std::string&)> spaced_pipe_command(
    std::chrono::milliseconds spacing = kPipeCheckSpacing, core::Clock* clock = nullptr,
    std::function<bool(const std::string&)> command = service_pipe_command);

// Thread body: sleeps 1 s (the reply reaches the client meanwhile), then relaunches with
// "--host-service": under the service manager the process ends with status 1 and is started again;
// a successor started from a console ends this process with status 0; a failed start leaves the
// service running.
void restart_service_later();

}  // namespace update
