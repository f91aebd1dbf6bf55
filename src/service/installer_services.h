// The services the install and uninstall of unattended access share with the window's install
// worker and the update entry: the installed program's path, the elevated run of this program
// with the result file install.result, waiting for the node service to reach a state, running a
// console program without a window, and waiting until the node service reports a live screen
// helper. Waits take a clock, whose sleep_for is their only way to wait (tests pass a fake one).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace service {

// %ProgramFiles%\Quillmere\quillmere.exe; none when ProgramFiles is unset or not text.
std::optional<std::filesystem::path> installed_exe_path();

// Runs the running program file elevated with the one argument `option` ("--install-node" or
// "--uninstall-node") and waits for it without a time-out. Success, or an error whose message is
// the text to show: the refused prompt, "무인 접속 변경 실패: {install.result}", or the exit-code
// text. Blocks: call it from a worker thread or a command mode.
core::Status run_elevated(std::string_view option);
// The same for a given program file (the stand-in tests and tools elevate other programs).
core::Status run_elevated_program(const std::filesystem::path& program, std::string_view option);

// Writes install.result ("OK" or the error text, no line break) through a temporary file renamed
// over the name; failures are ignored.
void write_install_result(std::string_view text);

// Starts (target 4) or stops (target 1) the service "Quillmere" and polls its state every 200 ms,
// at most 100 times: true when it reached the target. False when the manager or the service cannot
// be opened with all access or a query fails.
bool service_transition(std::uint32_t target, core::Clock& clock = core::system_clock());

// A process that did not stop (the node service, a screen helper) is ended and given this long to
// be gone.
inline constexpr std::chrono::seconds kEndWait{5};
// Ends a process by its id and waits for it to be gone (platform::end_process; tests pass another).
using EndProcessFn = std::function<core::Status(std::uint32_t pid)>;

// Stops the node service as service_transition does. A service that is still running after that
// wait (a hung process, or one whose control handler never answers) would keep running after an
// uninstall and keep its screen helper serving, so its process is ended. True when the service
// stopped or its process was ended; false when there was no service to stop (or no manager);
// an error when it runs on and its process could not be ended. Empty `end_process`: the system's.
core::Result<bool> stop_node_service(core::Clock& clock = core::system_clock(), const EndProcessFn& end_process = {});

// The screen helpers of the installed program: the processes that run the installed program file
// in the helper's mode (--host-session) as the system's account, the one the node service starts
// them as. The kernel's record of each process's owner decides, never what a process says of
// itself: the same program run so by any other account is no helper, so that no other account can
// stretch an install or uninstall or have its process ended as a helper. With `name_others`, each
// such process is named in the log (tag "[install]"). None when the installed path or the process
// list is unknown.
std::vector<std::uint32_t> running_screen_helpers(bool name_others);

// Ends each of the screen helpers `pids` (logging "[install] 화면 도우미(PID {}){why}" first, and
// any failure) and waits up to kEndWait for each. Empty `end_process`: the system's.
void end_screen_helpers(const std::vector<std::uint32_t>& pids, std::string_view why, const EndProcessFn& end_process);

// Runs a console program (a bare name resolves as platform::resolve_console_program says) with
// the standard handles inherited and waits for it; start failures and the exit status are ignored.
void run_hidden_command(std::string_view program, const std::vector<std::string>& args);

// Waits up to 30 s for a service report younger than 60 s together with a live screen helper.
// Success, or the error text built from the last report.
core::Status wait_screen_helper(core::Clock& clock = core::system_clock());

}  // namespace service
