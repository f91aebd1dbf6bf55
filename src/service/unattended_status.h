// What the window shows and reports about unattended access: the status line with its fully-on
// flag, the helpers of the diagnostics report (the log filter, the log's last matching lines, the
// console-program runner) and the worker that runs the elevated install or uninstall. All of it
// runs in the window's process without administrator rights: it only reads files, asks the
// service manager and runs console programs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace service {

// The service report may be this old and still count as answering, in seconds.
inline constexpr std::uint64_t kServiceAnswerSecs = 90;

struct UnattendedStatus {
  bool fully_on = false;  // the node service answers and a screen helper is alive
  std::string text;
  bool operator==(const UnattendedStatus&) const = default;
};

// From machine-wide mode, the service's state, service.status and host-session.alive, in that
// order. Cheap enough for the window's periodic check: nothing waits. The update entry also reads
// the flag.
UnattendedStatus unattended_status_text(core::Clock& clock = core::system_clock());

// True when the line holds one of "[host-service]", "[host-session]", "[host]", "[install]",
// "[pipe]" or "[update]".
bool log_tag_filter(std::string_view line);

// The last (at most) `count` lines of the file that pass `keep`, oldest first, read from the file's
// end so that the cost does not grow with the log (lines split at line feeds, a carriage return
// before one removed, ill-formed UTF-8 replaced). An unreadable file has no lines.
std::vector<std::string> last_matching_lines(const std::filesystem::path& file, std::size_t count,
                                             const std::function<bool(std::string_view)>& keep);

// Runs a console program (resolved as platform::resolve_console_program says) and waits for it:
// its standard output and then its standard error, as UTF-8 with ill-formed bytes replaced, split
// at Unicode white space and joined with single blanks. A program that cannot be started gives
// "({system's error text})". The exit status is ignored.
std::string run_command_output(std::string_view program, const std::vector<std::string>& args);

// The window's slot for the last elevated run: nothing yet, success, or the error text. Shared by
// the window and one worker; the lock is held only to swap the value.
class InstallSlot {
 public:
  std::optional<core::Status> get() const;
  // The outcome, leaving the slot empty.
  std::optional<core::Status> take();
  void set(core::Status result);

 private:
  mutable std::mutex mu_;
  std::optional<core::Status> result_;  // guarded by mu_
};

// Thread body, one per elevated run that the window asks for: runs run_elevated with
// "--install-node" (on) or "--uninstall-node" (off), which blocks until the elevated process has
// ended, and stores the result in the slot. It does not wake the window, which reads the slot on
// its own frames.
void node_install_worker(std::shared_ptr<InstallSlot> slot, bool on);

}  // namespace service
