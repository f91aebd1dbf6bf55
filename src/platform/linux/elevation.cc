#include "platform/elevation.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/terminal_sessions.h"

extern char** environ;

namespace platform {
namespace {

// pkexec's answers when the user dismissed the prompt or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

bool passed_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ProgramData", "ProgramFiles", "SystemRoot", "APPDATA",
                                                "LOCALAPPDATA", "USERPROFILE",  "COMPUTERNAME", "USERNAME"};
  for (auto n : kNames)
    if (n == name) return true;
  return name.starts_with("QUILLMERE_") && name != "QUILLMERE_SCM_CHANNEL";
}

// pkexec clears the environment, and every local user can read a process's command line, where
// these variables (the node registration key, the session token) must never stand: they go to the
// elevated run as its standard input, NUL-separated, and this fixed script exports them before it
// starts the program.
constexpr char kShell[] = "/bin/bash";
constexpr char kExportFromInput[] = R"(while IFS= read -r -d '' entry; do export "$entry"; done; exec "$0" "$@")";

}  // namespace

WinResult<std::uint32_t> run_as_administrator(const std::filesystem::path& program, std::string_view parameter) {
  using R = WinResult<std::uint32_t>;
  if (env_text("QUILLMERE_ELEVATION") == "deny") return R::failure(winerr::kCancelled);

  std::filesystem::path file = program;
  std::vector<std::string> args{std::string(parameter)};
  SpawnOptions options;
  options.env["QUILLMERE_SCM_CHANNEL"] = std::nullopt;
  std::string variables;  // NUL-separated NAME=value entries for the elevated run
  int input[2] = {-1, -1};
  const bool elevated = wts::is_local_system();
  if (!elevated) {
    auto pkexec = find_in_path("pkexec");
    if (!pkexec) return R::failure(winerr::kCancelled);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (passed_variable(entry.substr(0, entry.find('=')))) variables.append(entry).push_back('\0');
    }
    if (::pipe2(input, O_CLOEXEC) != 0) return R::failure(winerr::kCancelled);
    options.stdin_fd = input[0];
    file = *pkexec;
    args = {kShell, "-c", kExportFromInput, program.string(), std::string(parameter)};
  }
  auto pid = spawn_process(file, args, options);
  std::thread writer;
  if (input[0] >= 0) {
    ::close(input[0]);
    // Written beside the wait: the prompt may take a while, and a pipe holds only so much.
    writer = std::thread([fd = input[1], variables = std::move(variables)] {
      // A run that ends without reading them gives a failed write, not a SIGPIPE for the process.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (std::size_t sent = 0; sent < variables.size();) {
        const ssize_t n = ::write(fd, variables.data() + sent, variables.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  if (!pid) {
    if (writer.joinable()) writer.join();
    return R::failure(elevated ? winerr::kFileNotFound : winerr::kCancelled);
  }
  auto code = wait_process(*pid);
  if (writer.joinable()) writer.join();
  if (!code) return std::uint32_t{1};
  if (!elevated && (*code == kPkexecDismissed || *code == kPkexecNotAuthorised)) return R::failure(winerr::kCancelled);
  return static_cast<std::uint32_t>(*code);
}

}  // namespace platform
