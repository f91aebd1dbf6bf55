// The node service's state files in the machine-wide data folder (service_state_dir), through
// which the service, its screen helper, the window and the installer talk without shared memory:
//
//   service.status      "{stamp}\n{screen helper line}\n{status text}", rewritten by the node
//                       service's main loop on every pass;
//   host-session.alive  "{stamp}", rewritten by the screen helper every 3 s while it serves;
//   install.result      "OK" or the error text of the last --install-node / --uninstall-node run.
//
// Stamps are Unix time in milliseconds from the wall clock, in decimal digits (0 before 1970).
//
// Every user may write in that folder once unattended access is installed, so the privileged
// writers never open one of these names for writing: each write goes to a new temporary file in
// the folder, renamed over the name (write_state_file). A link planted under the name is replaced,
// never followed, and a reader never sees half a file, even when the writer is ended mid-write.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace service {

// A service report younger than this is alive (screen helper), in milliseconds.
inline constexpr std::uint64_t kHelperAliveMs = 15'000;

std::filesystem::path service_status_path();
std::filesystem::path host_session_alive_path();
std::filesystem::path install_result_path();

// The parsed service.status.
struct ServiceStatus {
  std::uint64_t age_secs = 0;  // whole seconds since its stamp; 0 for a stamp in the future
  std::string helper_line;     // line 2, empty when missing
  std::string status_text;     // line 3, empty when missing
  bool operator==(const ServiceStatus&) const = default;
};

// The current wall-clock time as a stamp (0 before 1970).
std::uint64_t now_stamp(const core::Clock& clock);
// A stamp as the files hold it: white space around it trimmed, ASCII digits after at most one "+",
// no overflow of 64 bits. Nothing otherwise.
std::optional<std::uint64_t> parse_stamp(std::string_view text);

// Reads a state file of the machine-wide folder (at most 64 KiB). That folder is writable by the
// access group: a link planted under the name is refused, never followed by the privileged reader,
// and a file that neither this account nor root wrote is refused too (the service's files are root's).
core::Result<std::string> read_state_file(const std::filesystem::path& path);

// Replaces a state file in the machine-wide folder through a new temporary file renamed over the
// name (mode 0644). The folder is not created.
core::Status write_state_file(const std::filesystem::path& path, std::string_view text);

// Writes service.status with the stamp, screen_helper_line() and `text`; failures are ignored.
void write_service_status(std::string_view text, core::Clock& clock = core::system_clock());
// None when the file cannot be read, is not UTF-8 or its first line is not a stamp.
std::optional<ServiceStatus> read_service_status(core::Clock& clock = core::system_clock());
// Whether host-session.alive holds a stamp less than 15,000 ms old and not in the future.
bool screen_helper_alive(core::Clock& clock = core::system_clock());
// The screen helper's write: makes the folder with its parents, then the stamp; failures ignored.
void write_host_session_alive(core::Clock& clock = core::system_clock());

// helper_status_slots: the node service's two status texts (0: what is on screen, 1: the outcome
// of the last screen-helper start), empty at start, under one lock. Safe from any thread.
void set_helper_slot(std::size_t slot, std::string text);
std::array<std::string, 2> helper_slots();
// The non-empty slots (slot 0 first) and "화면 도우미 실행 중" or "화면 도우미 없음", joined with " · ".
std::string screen_helper_line(core::Clock& clock = core::system_clock());

}  // namespace service
