// Child processes: start, wait, and list the running ones by command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

struct SpawnOptions {
  // Variables to set (a value) or remove (nothing) in the child's environment; the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  // Standard input of the child comes from this descriptor (a pipe's read end) when set.
  int stdin_fd = -1;
  // Standard output of the child goes to this pipe end when set (see run_capture).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Linux: descriptors the child keeps under their own numbers besides its standard streams, such
  // as a channel it is told of by its number. Every other one of this process's is closed in it.
  std::vector<int> keep_fds;
  // The child is killed when this process ends, however it ends.
  bool die_with_parent = false;
  // Windows: a console program gets no console window of its own (CREATE_NO_WINDOW).
  bool no_window = false;
};

// Starts `program` with `args` (not including the program itself as argv[0]; argv[0] is the
// program path). The child is not waited for. It holds its three standard streams (this process's,
// or those the options name), on Linux the options' keep_fds too, and nothing else of this
// process's, whatever was opened without close-on-exec (Windows: no other handle, inheritable or
// not); on Linux it starts with every signal at its default, those this process ignores or catches
// too, and none blocked.
core::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const SpawnOptions& options = {});

// Asks the system to run the calling thread, and the threads it starts later, in short turns: a
// thread woken for work then waits less for the threads that compute without pause on a busy
// machine (Linux's fair scheduler takes a custom slice from 6.12 on; older kernels and Windows,
// which already favours the threads of the foreground window, leave it as it was). For programs
// whose threads wake for short work and must answer soon, such as the viewer's.
void ask_for_short_time_slices();

// Waits for a child and gives its exit code (128 + signal number when a signal ended it).
core::Result<int> wait_process(pid_t pid);
// Ends a child started by spawn_process at once (SIGKILL; TerminateProcess on Windows); it is
// still to be waited for.
void kill_child(pid_t pid);

// Ends any process this user may end, child or not (SIGKILL; TerminateProcess on Windows), and
// waits up to `wait` for it to be gone. A process already gone is success; a process that is still
// there after the wait is TimedOut.
core::Status end_process(pid_t pid, std::chrono::milliseconds wait);

// Starts a child whose end nobody waits for: it is reaped in the background so it never lingers
// as a zombie.
core::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const SpawnOptions& options = {});

struct CapturedRun {
  int exit_code = 0;
  std::string output;
};
// Runs a program to its end and collects its standard output.
core::Result<CapturedRun> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const SpawnOptions& options = {});

struct CapturedOutputs {
  int exit_code = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};
// Runs a program to its end and collects its standard output and standard error apart.
core::Result<CapturedOutputs> run_capture_outputs(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const SpawnOptions& options = {});
// What a console program wrote, as UTF-8: bytes in the system's OEM code page on Windows, where the
// system's programs write their own language in it (the page the system records, whatever this
// process's manifest makes its own); UTF-8 on Linux. Ill-formed bytes read as U+FFFD.
std::string console_output_text(std::string_view bytes);

// This process's command line, the program as started first; empty when it cannot be read.
std::vector<std::string> own_command_line();
// Overwrites the argument at `index` (as own_command_line counts) in the command line that the
// system keeps for this process and shows other processes (Windows: the process parameters'
// UTF-16 line that GetCommandLineW gives, and its ANSI copy), quotes and escapes included. Linux
// keeps none but the argument memory the caller overwrites itself.
void hide_argument_from_system_command_line(std::size_t index);

struct ProcessInfo {
  pid_t pid = 0;
  std::filesystem::path exe;       // the program file (empty when it cannot be read)
  std::vector<std::string> argv;   // the command line
  bool own_user = false;           // runs as this process's real user (false when that cannot be read)
  // Runs as the system's account (LocalSystem; on Linux the uid that plays it, see
  // wts::system_account_uid), by the kernel's record of the process's owner: on Linux its real and
  // effective user both, on Windows its token's user. False when that cannot be read.
  bool system_account = false;
};
// The first executable file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// A console program named as on Windows ("sc", "netsh", "tscon.exe"): a bare name resolves to
// %SystemRoot%\System32\<name>.exe when that file exists (where the Windows models are linked),
// else to the name found in PATH; a name with a folder part is taken as it is. Without a match the
// name itself comes back, so starting it fails with the system's "not found".
std::filesystem::path resolve_console_program(std::string_view name);

// Every process whose command line this user can read.
core::Result<std::vector<ProcessInfo>> list_processes();

// Ends this process at once with `code`, its C streams flushed first: no destructor or exit handler
// runs and no other thread gets further. On Windows the process is terminated: `_exit` there still
// runs the libraries' detach code, which under Wine can hang for good while other threads are busy.
[[noreturn]] void exit_now(int code);

// Ends this process at once, as a crash or a power cut would: nothing is flushed or run on the
// way out (SIGKILL on Linux, TerminateProcess on Windows).
[[noreturn]] void end_process_now();

}  // namespace platform
