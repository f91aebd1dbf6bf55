// The crash guard of the two long-running roles, each in a slot of its own: 0 the built-in window,
// 1 the node service. Every guarded start counts itself in the slot's start counter, tagged with
// the SHA-256 of the program file; reaching a clean point deletes the counter and keeps a
// last-known-good copy of the program file beside it. The fourth start of one program file without
// a clean point in between puts the last-known-good copy back, records the bad file's hash in the
// settings (update_block_hash, so the update road does not install it again) and restarts.
//
// Files:
//   {user data folder}/cc{slot}.txt   the start counter, "{sha256} {count}" (no line break); the
//                                     folder is platform::user_data_dir(), private to the user
//   {program}.skel                    the last-known-good copy (quillmere.exe.skel), shared by
//                                     both slots and every user
//   {program}.skel.part               a refresh of it in progress
//   {program}.old.restore             a restore in progress (deleted by the next start's clean-up)
//
// The guard takes no lock: only the holder of a role's single-instance lock runs it for that
// role's slot. It writes no log line and reports no error: every file-system failure leaves the
// program file as it was and the start goes on counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_system.h"

namespace update {

// How long the built-in window and the node service run before their start counts as clean.
inline constexpr std::chrono::seconds kCleanPointDelay{60};

// A stored count of this many starts restores.
inline constexpr std::uint32_t kRestoreThreshold = 3;

// The content of a start-counter file.
struct StartCounter {
  std::string hash;
  std::uint32_t count = 0;
  bool operator==(const StartCounter&) const = default;
};

// Reads a counter text: pieces split at runs of Unicode white space, the first the hash, the second
// the count (decimal digits with an optional leading "+", at most 4294967295); later pieces are
// ignored. None when either piece is missing or the count is not valid.
std::optional<StartCounter> parse_start_counter(std::string_view text);

// The slot's counter file in the per-user data folder; none when there is no folder private to
// this user (then starts are not counted).
std::optional<std::filesystem::path> start_counter_path(unsigned slot);
// The last-known-good copy beside the program file; none when the program path is unknown.
std::optional<std::filesystem::path> skel_path(const std::filesystem::path& program);
std::optional<std::filesystem::path> skel_path();

// What the guard acts on; the defaults are the running process's. Tests give a program file of
// their own, a file system that refuses chosen operations and stand-ins for the restart.
struct GuardPlaces {
  std::filesystem::path program;  // empty: platform::program_path()
  FileSystem* files = nullptr;    // nullptr: the real file system
  // Starts the program anew (update::relaunch by default); true when a process was started.
  std::function<bool(const std::vector<std::string>& args)> relaunch;
  // Ends the process (update::end_process by default).
  std::function<void(int code)> exit;
};

// Counts this start of `slot` and, at the threshold, attempts a restore. `args` are the program's
// arguments without the program path, for the restart. A restore:
//   1. writes the last-known-good bytes to {program}.old.restore (0755, flushed), gives the program
//      file its retired name as a second name (retired_exe_path) and renames the prepared file
//      over the program path, so that the path always names a whole program;
//   2. sets update_block_hash to the replaced file's hash and deletes the counters of slots 0 to 2;
//   3. slot 1 started by the service manager: ends the process with status 1, so the service
//      manager restarts the restored program under its control; otherwise relaunches and ends the
//      process with status 0 when that started a process.
// It gives up (the start goes on, counted) when there is no last-known-good copy, when the copy is
// the running file, or when a step of 1 fails (nothing is then changed). A failed restart leaves
// the restored file in place and this process running. Returns normally in every other case.
void crash_guard(unsigned slot, const std::vector<std::string>& args, const GuardPlaces& places = {});

// The clean point of `slot`: deletes its counter and, when the program file's hash differs from the
// last-known-good copy's, copies the program file to {program}.skel.part (0755, flushed) and renames
// it over the copy. When this process ran crash_guard, the copy is made only while the program file
// still holds the bytes that started (an update may have put a new file, never started, at the
// path). Every error is ignored. Blocks for the reads and the copy.
void mark_clean_exit(unsigned slot, const GuardPlaces& places = {});

// Starts a detached thread that calls mark_clean_exit(slot, places) once after `delay` (the node
// service's clean point after a minute of running). A thread the system refuses is no clean point.
void spawn_clean_exit_timer(unsigned slot, std::chrono::milliseconds delay, const GuardPlaces& places = {});

}  // namespace update
