#include "update/release_installer.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>

#include "core/sha256.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "update/installed_state.h"
#include "update/release_fetch.h"
#include "update/release_paths.h"

namespace update {
namespace {

namespace fs = std::filesystem;

struct StagedFile {
  fs::path target;
  fs::path staged;
};
struct SwappedFile {
  fs::path target;
  std::optional<fs::path> retired;
};

bool names_something(const fs::path& p) {
  return platform::file_status(p, false).ok();
}

void remove_staged_files(FileSystem& files, const std::vector<StagedFile>& staged) {
  for (const auto& s : staged) (void)files.remove(s.staged);
}

std::string os_text(const core::Error& e) { return e.message; }

// The first link among the folders and the file of a release path inside `folder` (a link there
// would carry the install's writes out of the folder, or make an installed file a link); none when
// every part is a real folder or file, or is missing.
std::optional<fs::path> link_on_the_way(const fs::path& folder, const std::string& relative) {
  fs::path at = folder;
  for (const auto& part : core::utf8_path(relative)) {
    at /= part;
    auto status = platform::file_status(at, false);
    if (!status) return std::nullopt;
    if (status->is_link) return at;
  }
  return std::nullopt;
}

// Replaces the folder's installed state in one step.
core::Status save_state(FileSystem& files, const fs::path& folder, const InstalledState& state) {
  return replace_file_atomic(files, folder / kInstalledStateFile, installed_state_json(state), 0644);
}

// A retired file as the state lists it: its absolute path.
std::string listed_path(const fs::path& retired) {
  std::error_code ec;
  fs::path full = fs::absolute(retired, ec);
  return (ec ? retired : full).string();
}

// The lock file's open handle with its exclusive lock. Only a lock that another installer holds is
// waited for; a lock file that cannot be opened at all fails at once.
UpdateResult<core::UniqueFd> take_dist_lock(FileSystem& files, const fs::path& folder, const InstallOptions& options,
                                            core::Clock& clock) {
  const fs::path path = folder / kDistLockFile;
  auto fd = files.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd) return UpdateError{kLocalFailure, path.string() + ": " + os_text(fd.error())};
  const auto deadline = clock.now() + options.lock_wait;
  for (;;) {
    // The lock belongs to this open file, so threads of one process exclude each other too.
    auto taken = platform::try_lock_file(fd->get());
    if (!taken) return UpdateError{kLocalFailure, path.string() + ": " + os_text(taken.error())};
    if (*taken) return std::move(fd).value();
    if (clock.now() >= deadline)
      return UpdateError{kLocalFailure, "다른 업데이트가 진행 중입니다 (" + std::string(std::strerror(EWOULDBLOCK)) + ")"};
    clock.sleep_for(options.lock_poll);
  }
}

// The sum of the chunk sizes, or none when it overflows.
std::optional<std::uint64_t> chunk_total(const FileEntry& entry) {
  std::uint64_t total = 0;
  for (const ChunkRef& c : entry.chunks) {
    if (c.size > UINT64_MAX - total) return std::nullopt;
    total += c.size;
  }
  return total;
}

std::uint64_t now_millis(core::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Builds one file out of its chunks into `buffer`, which one install reuses for all its files so
// that only the largest file's worth of memory is ever held. Fails without touching the folder.
std::optional<UpdateError> assemble_file(ChunkSources& sources, const FileEntry& entry, std::string& buffer) {
  // Sizes that cannot add up are refused before anything is set aside for them.
  if (chunk_total(entry) != entry.size) return UpdateError{kIntegrity, entry.path + " 을(를) 맞추지 못했습니다"};
  buffer.clear();
  try {
    // Room for a last chunk that unpacks longer than it should, so the buffer is never moved
    // while it fills; pages that are never written take no memory.
    constexpr std::uint64_t kSlack = kMaxChunkSize + 1;
    buffer.reserve(entry.size <= SIZE_MAX - kSlack ? static_cast<std::size_t>(entry.size + kSlack) : SIZE_MAX);
  } catch (const std::exception&) {
    return UpdateError{kLocalFailure, entry.path + ": " + std::to_string(entry.size) + " 바이트를 담을 메모리가 없습니다"};
  }
  for (const ChunkRef& chunk : entry.chunks) {
    auto appended = fetch_chunk(sources, chunk, buffer);
    if (!appended) return appended.error();
  }
  if (buffer.size() != entry.size || core::sha256_hex(buffer) != entry.sha256)
    return UpdateError{kIntegrity, entry.path + " 을(를) 맞추지 못했습니다"};
  return std::nullopt;
}

// Puts every swapped file back, the last first: a retired copy is renamed over its target, a target
// that had no earlier copy is deleted. Gives the first step that failed, if any.
std::optional<std::string> undo_swaps(FileSystem& files, const std::vector<SwappedFile>& swapped) {
  std::optional<std::string> failure;
  for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
    core::Status undone = it->retired ? files.rename(*it->retired, it->target) : files.remove(it->target);
    if (!undone && !failure)
      failure = it->target.string() + " 을(를) 되돌리지 못했습니다: " + os_text(undone.error());
  }
  return failure;
}

bool inside_folder(const fs::path& folder, const std::string& entry) {
  if (entry.find('\0') != std::string::npos) return false;
  const fs::path p = core::utf8_path(entry);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  fs::path base = fs::absolute(folder, ec);
  if (ec) return false;
  fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

fs::path with_new_suffix(const fs::path& path) {
  fs::path p = path;
  p += ".new";
  return p;
}

fs::path with_old_suffix(const fs::path& path, std::uint64_t ms) {
  fs::path p = path;
  p += ".old-" + std::to_string(ms);
  return p;
}

core::Status swap_in_file(FileSystem& files, const fs::path& target, const fs::path& staged,
                          const std::optional<fs::path>& retired) {
  if (!retired) return files.rename(staged, target);
#ifndef _WIN32
  if (files.link(target, *retired)) {
    // The old file now has both names; the rename replaces the target in one step.
    if (files.rename(staged, target)) return {};
    (void)files.remove(*retired);
  }
#endif
  // Windows refuses to replace a program file that is running, and to remove a second name of
  // it, though it lets it be renamed: there the old file is renamed aside and the new one moved
  // into its place.
  QM_TRY(files.rename(target, *retired));
  core::Status moved = files.rename(staged, target);
  if (!moved) (void)files.rename(*retired, target);
  return moved;
}

UpdateResult<DistSyncResult> install_from_channel(const fs::path& folder, const LogSink& log,
                                                  const InstallOptions& options) {
  FileSystem& files = options.files ? *options.files : real_file_system();
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();

  // 1. The channel.
  ChannelFetch fetched = fetch_signed_channel();
  if (auto* rejected = std::get_if<ChannelRejected>(&fetched)) return rejected->error;
  if (auto* unreachable = std::get_if<ChannelUnreachable>(&fetched)) return DistSyncResult(Unreachable{unreachable->notes});
  const Channel channel = std::get<ChannelVerified>(fetched).document.signed_;

  // 2-3. The folder and its lock, held until this function returns.
  (void)platform::create_dirs(folder);
  auto lock = take_dist_lock(files, folder, options, clock);
  if (!lock) return lock.error();
  kill_point("locked");

  // 4. Never back to a lower seq; nothing to do for the installed package.
  const std::optional<InstalledState> installed = read_installed_state(folder);
  if (installed) {
    if (channel.seq < installed->seq) {
      log("[update] 배포 목록 순번 " + std::to_string(channel.seq) + " 이(가) 설치된 " + std::to_string(installed->seq) +
          " 보다 낮아 받지 않습니다 (되돌리기 거부)");
      return DistSyncResult(AlreadyCurrent{});
    }
    if (installed->package_sha256 == channel.package_sha256) return DistSyncResult(AlreadyCurrent{});
  }

  // 5-8. The manifest, tied to the channel; every path checked before anything is written.
  api::HttpAgent agent(release_store_settings());
  auto manifest_bytes =
      fetch_verified(agent, channel.commit, channel.manifest_path, channel.manifest_size, channel.manifest_sha256);
  if (!manifest_bytes) return manifest_bytes.error();
  auto parsed = parse_manifest(*manifest_bytes);
  if (!parsed) return UpdateError{kUnreadableJson, parsed.error().message};
  Manifest manifest = std::move(parsed).value();
  manifest_bytes = std::string();
  if (manifest.package_sha256 != channel.package_sha256 || package_sha256(manifest.files) != channel.package_sha256 ||
      manifest.version != channel.version)
    return UpdateError{kIntegrity, "manifest 가 서명된 배포 목록과 다릅니다"};
  for (const FileEntry& entry : manifest.files)
    if (!is_safe_relative_path(entry.path)) return UpdateError{kMissingData, "설치 폴더 밖을 가리키는 경로: " + entry.path};
  // One path twice would give two files one retired name and one place: the second swap would
  // retire the first's new file over the only copy of the old one. Compared without letter case,
  // as the folder's file system on Windows does.
  std::set<std::string> paths;
  for (const FileEntry& entry : manifest.files)
    if (!paths.insert(core::ascii_lower(entry.path)).second)
      return UpdateError{kIntegrity, "배포 목록에 같은 경로가 두 번 있습니다: " + entry.path};

  // 9-10. Staging.
  const InstalledChunkIndex index = index_installed_chunks(folder, installed);
  ChunkCounters counters;
  ChunkSources sources{agent, channel.commit, index, counters, files, usable_dist_cache_dir()};
  std::vector<StagedFile> staged;
  std::string buffer;
  for (const FileEntry& entry : manifest.files) {
    const fs::path target = folder / core::utf8_path(entry.path);
    if (auto link = link_on_the_way(folder, entry.path)) {
      remove_staged_files(files, staged);
      return UpdateError{kLocalFailure, "설치 폴더 안의 링크는 따라가지 않습니다: " + link->string()};
    }
    if (file_matches_entry(target, entry)) continue;
    const fs::path staged_path = with_new_suffix(target);
    // A staged copy is only ever a file of this installer's: anything else under its name goes.
    if (auto status = platform::file_status(staged_path, false); status && !status->is_regular && !status->is_dir)
      (void)files.remove(staged_path);
    if (!file_matches_entry(staged_path, entry)) {
      if (auto failed = assemble_file(sources, entry, buffer)) {
        remove_staged_files(files, staged);
        return *failed;
      }
      core::Status written = platform::create_dirs(target.parent_path());
      if (written) written = write_whole_file(files, staged_path, buffer, release_file_mode(target));
      if (!written) {
        (void)files.remove(staged_path);
        remove_staged_files(files, staged);
        return UpdateError{kLocalFailure, staged_path.string() + ": " + os_text(written.error())};
      }
      if (!file_matches_entry(staged_path, entry)) {
        (void)files.remove(staged_path);
        remove_staged_files(files, staged);
        return UpdateError{kIntegrity, entry.path + " 을(를) 쓴 뒤 다시 읽은 해시가 맞지 않습니다"};
      }
    }
    staged.push_back({target, staged_path});
    kill_point("staged:" + std::to_string(staged.size()));
  }

  // 11. Swapping, undone as a whole when one swap fails. Before the first swap, the state on disk
  // lists every name the swaps will retire: a run killed among the swaps leaves no retired copy
  // that a later prune does not know of (the next run's swaps retire under names of their own).
  const std::uint64_t swap_ms = now_millis(clock);
  if (installed) {
    InstalledState before = *installed;
    for (const StagedFile& s : staged)
      if (names_something(s.target)) before.old_files.push_back(listed_path(with_old_suffix(s.target, swap_ms)));
    if (core::Status saved = save_state(files, folder, before); !saved) {
      remove_staged_files(files, staged);
      return UpdateError{kLocalFailure, (folder / kInstalledStateFile).string() + ": " + os_text(saved.error())};
    }
  }
  std::vector<SwappedFile> swapped;
  for (const StagedFile& s : staged) {
    std::optional<fs::path> retired;
    if (names_something(s.target)) retired = with_old_suffix(s.target, swap_ms);
    if (core::Status moved = swap_in_file(files, s.target, s.staged, retired); !moved) {
      auto undo_failure = undo_swaps(files, swapped);
      // Undone whole: no retired copy is left, and the state is again the one found.
      if (!undo_failure && installed)
        (void)save_state(files, folder, *installed);
      remove_staged_files(files, staged);
      return UpdateError{kLocalFailure, s.target.string() + ": " + os_text(moved.error()) + " (" +
                                            undo_failure.value_or("이전 파일로 되돌렸습니다") + ")"};
    }
    swapped.push_back({s.target, retired});
    kill_point("swapped:" + std::to_string(swapped.size()));
  }

  // 12. The new state, replacing the old one in one step.
  InstalledState state{channel.seq, channel.version, channel.commit, channel.package_sha256, std::move(manifest), {}};
  if (installed) state.old_files = installed->old_files;
  for (const SwappedFile& s : swapped)
    if (s.retired) state.old_files.push_back(listed_path(*s.retired));
  kill_point("state");
  if (core::Status saved = save_state(files, folder, state); !saved)
    return UpdateError{kLocalFailure, (folder / kInstalledStateFile).string() + ": " + os_text(saved.error())};
  kill_point("state-written");

  // 13-15.
  if (auto cache = usable_dist_cache_dir()) prune_chunk_cache(*cache, options.cache_limit);
  log("[update] " + channel.version + " 설치: 바뀐 파일 " + std::to_string(staged.size()) + "개 · 조각 캐시 " +
      std::to_string(counters.from_cache) + " · 이전 파일 " + std::to_string(counters.from_installed) + " · 내려받음 " +
      std::to_string(counters.downloaded) + " (" + std::to_string(counters.downloaded_bytes) + " 바이트)");
  if (staged.empty()) return DistSyncResult(AlreadyCurrent{});
  return DistSyncResult(Installed{channel.version});
}

DistSyncReport dist_sync_report(const UpdateResult<DistSyncResult>& result, const std::string& folder) {
  if (!result) return {"[dist] 실패 (" + std::to_string(result.error().code) + ") " + result.error().message, 1};
  if (auto* installed = std::get_if<Installed>(&*result)) return {"[dist] " + installed->version + " 설치 완료: " + folder, 0};
  if (auto* unreachable = std::get_if<Unreachable>(&*result))
    return {"[dist] 배포 저장소에 닿지 않습니다: " + unreachable->notes, 3};
  return {"[dist] 이미 최신입니다", 0};
}

void try_remove_listed_files(std::vector<std::string>& paths, FileSystem& files) {
  std::erase_if(paths, [&](const std::string& p) { return files.remove(core::utf8_path(p)).ok() || !names_something(core::utf8_path(p)); });
}

void prune_old_files(const fs::path& folder, FileSystem& files) {
  // An install holds the lock from its state's reading to its writing: a prune meanwhile would
  // write back an older state over the install's. It is no start's business to wait for one.
  auto lock = files.open(folder / kDistLockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!lock) return;
  if (auto taken = platform::try_lock_file(lock->get()); !taken || !*taken) return;
  auto state = read_installed_state(folder);
  if (!state || state->old_files.empty()) return;
  // Only retired copies inside the folder are ever deleted; any other entry is dropped unread.
  std::erase_if(state->old_files, [&](const std::string& p) { return !inside_folder(folder, p); });
  try_remove_listed_files(state->old_files, files);
  (void)save_state(files, folder, *state);
}

}  // namespace update
