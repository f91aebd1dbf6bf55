// Noticing that the program file was replaced, and starting the program anew from it.
//
// Every road that replaces the program file renames a new file over its path (writing onto a
// running program fails here), so the running process keeps its old code while the path names the
// new file. exe_stamp fingerprints the file at platform::program_path(), the path the process
// started from (read once at start: /proc/self/exe follows the rename). The main window compares
// a stamp taken at its start every 5 s; the two watcher threads do the same on their own and end
// their process. relaunch is the one way the system restarts itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "update/log_sink.h"

namespace update {

// How often the watchers look at the program file.
inline constexpr std::chrono::seconds kExeWatchPeriod{5};

// The process-wide "the service manager started this process" flag, false at start. Set only by
// the service entry, and only when platform::started_by_service_manager() says so: the node service
// mode started from a shell relaunches like any other process.
void set_started_by_scm(bool on);
bool started_by_scm();

// A cheap fingerprint of a program file: its size and its last-write time as a Windows file time
// (100-ns units since 1601-01-01 UTC, from st_mtim; times before 1601 give 0).
struct ExeStamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const ExeStamp&) const = default;
};

// The stamp of the file at `path` (links followed); none when it cannot be read.
std::optional<ExeStamp> file_stamp(const std::filesystem::path& path);
// The stamp of the running program's file; none when its path is unknown or unreadable.
std::optional<ExeStamp> exe_stamp();
// True when both the start stamp and a stamp taken now exist and differ in size or time.
bool exe_replaced_since_start(const std::optional<ExeStamp>& start);

// Thread bodies; they never return. Every kExeWatchPeriod (slept through `clock`) they take a
// stamp and compare it with `start` (none: the watch never fires; an unreadable file: no change).
// The screen helper's watcher, on a change, logs "[update] 프로그램 파일이 새 버전으로 바뀌었습니다 ·
// 노드 서비스가 새 버전으로 다시 띄웁니다" and ends the process with status 0; the node service starts it
// again from the new file. The node service's watcher logs "[update] 프로그램 파일이 새 버전으로
// 바뀌었습니다 · 새 버전으로 다시 시작합니다" and relaunches with `args`: a started successor ends this
// process with status 0; a failed start is logged and tried again each period while the file stays
// changed (under the service manager relaunch itself ends the process with status 1).
[[noreturn]] void helper_exe_watch(std::optional<ExeStamp> start, LogSink log, core::Clock& clock);
[[noreturn]] void service_exe_watch(std::optional<ExeStamp> start, std::vector<std::string> args, LogSink log,
                                    core::Clock& clock);

// Take a stamp now and start the watcher as a detached thread (`clock` must live for the rest of
// the process). Called by the screen helper when it runs as LocalSystem, and by the node service at
// its start with the single argument "--host-service". A thread the system refuses is no watch.
void spawn_helper_exe_watch(LogSink log, core::Clock& clock = core::system_clock());
void spawn_service_exe_watch(std::vector<std::string> args, LogSink log, core::Clock& clock = core::system_clock());

// The program file a relaunch starts: quillmere.exe in the bundle folder recorded by a per-user
// bundle install when that is a file, else the running program's path (empty when unknown).
std::filesystem::path relaunch_program();

// Starts a new instance with `args` (without the program path) and QUILLMERE_RELAUNCH=1 in its
// environment (the new instance then waits for the old one to let go of its instance lock).
// "--tray" is appended, once, when the main window is set and is not in front, not visible or
// minimised, so a hidden window stays hidden. Returns true when the new process was started; the
// caller then ends its own process (the window by closing). Under started_by_scm() it logs "[update]
// 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)" and ends the process with status 1
// instead (the service manager starts it again after 5 s) and does not return.
bool relaunch(std::vector<std::string> args);

// Ends the process at once with `code`, standard output and error flushed: other threads may still
// run, so static destructors are not run under them.
[[noreturn]] void end_process(int code);

}  // namespace update
