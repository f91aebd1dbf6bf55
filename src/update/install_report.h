// The diagnostics report of the installation that the window sends with every heartbeat (key
// "diag"): one line of facts about unattended access and the installed program, and the latest
// relevant log lines. It lives with the install layout because half of its facts are the bundle's
// (installed version, install scope); the rest come from the service library.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace update {

// The report is cut to this many characters (not bytes); each log line to kReportLineChars.
inline constexpr std::size_t kReportChars = 3000;
inline constexpr std::size_t kReportLineChars = 200;
inline constexpr std::size_t kReportLogLines = 8;

// Items in this order, joined with " | ", then cut to 3000 characters: 설치표시 (machine-wide mode),
// 설치프로그램 (the installed program file exists), 묶음 · Flutter앱 (the installed bundle's version and
// whether quillmere_ui.exe lies beside it), 설치종류 (this program's install scope), 도우미표시 (age of
// host-session.alive), 서비스 (sc query Quillmere), 서비스보고 (service.status), 설치결과 (install.result),
// 옛작업 (schtasks), 프로세스 (tasklist), then the last 8 lines of quillmere.log that carry one of the
// service's tags, each cut to 200 characters. Runs three console programs and waits for each: may
// take seconds, so never on the window's drawing thread.
std::string install_report(core::Clock& clock = core::system_clock());

// The window's slot for the latest report, shared with diagnostics_worker.
class DiagnosticsSlot {
 public:
  std::string get() const;
  void set(std::string text);

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// Thread body; never returns. Builds a report at once, then every 30 s (slept through `clock`),
// and swaps it into the slot. The window starts it once, when it builds its first heartbeat.
[[noreturn]] void diagnostics_worker(std::shared_ptr<DiagnosticsSlot> slot, core::Clock& clock = core::system_clock());

}  // namespace update
