// The release installer: brings one folder up to the release the signed channel names. It fetches
// and verifies the channel, takes the folder's lock file, refuses to go back to a lower seq, fetches
// and checks the manifest, builds every file that differs out of chunks into a staged "{file}.new"
// beside it, swaps the staged files in at the end (undoing every swap when one fails), records the
// release in quillmere-dist.json, trims the chunk cache and hands the caller one summary line.
//
// Files it keeps in the target folder:
//   quillmere-dist.lock    the lock file; created when missing, never deleted
//   quillmere-dist.json    the installed state (installed_state.h)
//   {file}.new             a staged copy while an install runs; a matching one left by an
//                          interrupted install is swapped in without fetching anything
//   {file}.old-{ms}        the previous copy of a replaced file, listed in old_files until
//                          prune_old_files deletes it; {ms} is the swap time of the install
//
// Every failure before the swaps leaves the installed files as they were and removes the staged
// copies. During the swaps each target always names a whole file, the old or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "update/chunk_source.h"
#include "update/file_system.h"
#include "update/log_sink.h"
#include "update/update_error.h"

namespace update {

inline constexpr std::string_view kDistLockFile = "quillmere-dist.lock";

// The successful outcomes of install_from_channel.
struct Installed {
  std::string version;  // at least one file was replaced
  bool operator==(const Installed&) const = default;
};
struct AlreadyCurrent {
  bool operator==(const AlreadyCurrent&) const = default;
};
struct Unreachable {
  std::string notes;  // no mirror delivered the channel; every mirror's note joined by " / "
  bool operator==(const Unreachable&) const = default;
};
using DistSyncResult = std::variant<Installed, AlreadyCurrent, Unreachable>;


struct InstallOptions {
  FileSystem* files = nullptr;  // nullptr: the real file system
  core::Clock* clock = nullptr;  // nullptr: the system clock (lock waits)
  // How long a lock held by another installer is waited for, polled at this step.
  std::chrono::milliseconds lock_wait{600'000};
  std::chrono::milliseconds lock_poll{500};
  std::uint64_t cache_limit = kChunkCacheLimit;
};

// Blocks for the whole install (up to lock_wait of it for the lock). Codes: -1204 rejected channel
// or a hash that does not match, -1202 lock, write or swap failure, -1201 fetch failure, -8000
// unreadable manifest, -100 a manifest path outside the folder.
// `log` receives at most one line per install: the refusal of a lower seq or the summary.
UpdateResult<DistSyncResult> install_from_channel(const std::filesystem::path& folder, const LogSink& log,
                                                  const InstallOptions& options = {});

// What the --dist-sync mode prints for an install's outcome, and its exit code: a failure
// "[dist] 실패 ({code}) {message}" (1), an install "[dist] {version} 설치 완료: {folder}" (0), nothing
// to do "[dist] 이미 최신입니다" (0), no mirror "[dist] 배포 저장소에 닿지 않습니다: {notes}" (3).
struct DistSyncReport {
  std::string line;
  int exit_code = 0;
};
DistSyncReport dist_sync_report(const UpdateResult<DistSyncResult>& result, const std::string& folder);

// Deletes the retired files that the folder's state lists in old_files and rewrites the state
// with the entries that still exist and could not be deleted. Entries outside the folder are
// dropped from the list without being touched. Never fails and never waits: it takes the folder's
// lock without waiting and does nothing while an install holds it.
void prune_old_files(const std::filesystem::path& folder, FileSystem& files = real_file_system());

// Deletes each listed file; keeps in the list only the entries whose deletion failed while the
// file still exists.
void try_remove_listed_files(std::vector<std::string>& paths, FileSystem& files = real_file_system());

// "{path}.new" and "{path}.old-{ms}".
std::filesystem::path with_new_suffix(const std::filesystem::path& path);
std::filesystem::path with_old_suffix(const std::filesystem::path& path, std::uint64_t ms);

// Puts the staged file in the target's place. With a retired path, the old target first gets that
// second name (a hard link; two renames where the folder has no links, and always on Windows, where
// a running program may be renamed but neither replaced nor unlinked), so the target never goes
// missing; on failure the target is left as it was.
core::Status swap_in_file(FileSystem& files, const std::filesystem::path& target, const std::filesystem::path& staged,
                          const std::optional<std::filesystem::path>& retired);

}  // namespace update
