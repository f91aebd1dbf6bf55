// The Windows elevation prompt: ShellExecuteEx with the verb "runas" and a wait for the elevated
// process, as the unattended-access switch runs `--install-node` and `--uninstall-node`.
//
// Linux form: a process that already runs as the model's SYSTEM account (see terminal_sessions.h)
// starts the program directly; any other asks through polkit:
//   pkexec /bin/bash -c <a fixed script> PROGRAM PARAMETER
// with the Windows-named and QUILLMERE_* variables of this process on the script's standard input,
// which it exports before it starts the program: pkexec clears the environment and the elevated
// run must see the same folders, and a command line, which every local user can read, must never
// carry their secrets. pkexec's
// exit statuses 126 (dismissed) and 127 (not authorised), and a missing pkexec, are the user's
// "no" at the prompt. QUILLMERE_ELEVATION=deny refuses every prompt (tests run as root).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/win_error.h"

namespace platform {

// Runs `program` with the one argument `parameter` elevated and waits, without a time-out, for its
// end: its exit code, or 1223 when elevation was refused, or 2 when the program cannot be started.
WinResult<std::uint32_t> run_as_administrator(const std::filesystem::path& program, std::string_view parameter);

}  // namespace platform
