#include "update/relaunch.h"


#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/thread_start.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "platform/process.h"
#include "settings/log.h"
#include "update/install_layout.h"
#include "update/main_window_cell.h"

namespace update {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_started_by_scm{false};

constexpr const char* kProgramName = "quillmere.exe";

// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr std::int64_t kWindowsEpochOffset = 11'644'473'600;

// One look at the program file: true when it differs from the start stamp.
bool replaced(const std::optional<ExeStamp>& start) {
  if (!start) return false;
  auto now = exe_stamp();
  return now && *now != *start;
}

void spawn_detached_thread(std::function<void()> body) {
  (void)core::start_detached(std::move(body));
}

}  // namespace

void set_started_by_scm(bool on) { g_started_by_scm.store(on); }
bool started_by_scm() { return g_started_by_scm.load(); }

std::optional<ExeStamp> file_stamp(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto status = platform::file_status(path, true);
  if (!status) return std::nullopt;
  // In Windows' file-time ticks (100 ns since 1601).
  const auto ticks = static_cast<std::uint64_t>(status->modified_ns / 100) +
                     static_cast<std::uint64_t>(kWindowsEpochOffset) * 10'000'000u;
  return ExeStamp{status->size, ticks};
}

std::optional<ExeStamp> exe_stamp() { return file_stamp(platform::program_path()); }

bool exe_replaced_since_start(const std::optional<ExeStamp>& start) { return replaced(start); }

void helper_exe_watch(std::optional<ExeStamp> start, LogSink log, core::Clock& clock) {
  for (;;) {
    clock.sleep_for(kExeWatchPeriod);
    if (!replaced(start)) continue;
    log("[update] 프로그램 파일이 새 버전으로 바뀌었습니다 · 노드 서비스가 새 버전으로 다시 띄웁니다");
    end_process(0);
  }
}

void service_exe_watch(std::optional<ExeStamp> start, std::vector<std::string> args, LogSink log,
                       core::Clock& clock) {
  for (;;) {
    clock.sleep_for(kExeWatchPeriod);
    if (!replaced(start)) continue;
    log("[update] 프로그램 파일이 새 버전으로 바뀌었습니다 · 새 버전으로 다시 시작합니다");
    if (relaunch(args)) end_process(0);
  }
}

void spawn_helper_exe_watch(LogSink log, core::Clock& clock) {
  spawn_detached_thread(
      [start = exe_stamp(), log = std::move(log), &clock] { helper_exe_watch(start, log, clock); });
}

void spawn_service_exe_watch(std::vector<std::string> args, LogSink log, core::Clock& clock) {
  spawn_detached_thread([start = exe_stamp(), args = std::move(args), log = std::move(log), &clock] {
    service_exe_watch(start, args, log, clock);
  });
}

fs::path relaunch_program() {
  if (auto bundle = bundle_dir()) {
    fs::path candidate = *bundle / kProgramName;
    if (is_plain_file(candidate)) return candidate;
  }
  return platform::program_path();
}

bool relaunch(std::vector<std::string> args) {
  if (auto window = main_window()) {
    bool hidden = !window->is_foreground() || !window->is_visible() || window->is_minimised();
    if (hidden && std::find(args.begin(), args.end(), "--tray") == args.end()) args.emplace_back("--tray");
  }
  if (started_by_scm()) {
    settings::service_log("[update] 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)");
    end_process(1);
  }
  const fs::path program = relaunch_program();
  if (program.empty()) return false;
  platform::SpawnOptions options;
  options.env.emplace("QUILLMERE_RELAUNCH", std::string("1"));
  return platform::spawn_detached(program, args, options).ok();
}

void end_process(int code) { platform::exit_now(code); }

}  // namespace update
