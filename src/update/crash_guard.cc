#include "update/crash_guard.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "core/sha256.h"
#include "core/thread_start.h"
#include "core/unicode.h"
#include "core/unique_fd.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "settings/config_store.h"
#include "update/relaunch.h"
#include "update/release_installer.h"
#include "update/retired_files.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Slots whose counters a restore deletes; no role uses slot 2.
constexpr unsigned kSlotsReset = 3;

// The hash each guarded program file had when crash_guard ran in this process, by path.
std::mutex start_hash_mu;
std::map<fs::path, std::string> start_hashes;  // guarded by start_hash_mu

struct Resolved {
  fs::path program;
  FileSystem& files;
};

Resolved resolve(const GuardPlaces& places) {
  return {places.program.empty() ? platform::program_path() : places.program,
          places.files ? *places.files : real_file_system()};
}

fs::path with_extension(fs::path path, const char* extension) {
  path.replace_extension(extension);
  return path;
}

std::string file_hash(const fs::path& path) { return core::sha256_file_hex(path).value_or(""); }

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The count stored for `hash`; 0 for a missing, unreadable or foreign counter.
std::uint32_t stored_count(const std::optional<fs::path>& counter, const std::string& hash) {
  if (!counter) return 0;
  auto text = platform::read_file(*counter, {.max_bytes = 4096, .follow_link = false});
  if (!text) return 0;
  auto parsed = parse_start_counter(*text);
  return parsed && parsed->hash == hash ? parsed->count : 0;
}

void write_counter(FileSystem& files, const std::optional<fs::path>& counter, const std::string& hash,
                   std::uint32_t count) {
  if (!counter) return;
  (void)platform::create_dirs(counter->parent_path(), 0700);
  // Never through a link: the folder may be the shared temporary folder's private one, and a root
  // node service must not truncate a file that a link planted there names.
  (void)write_whole_file(files, *counter, hash + " " + std::to_string(count), 0600, Durability::Cached);
}

// Copies a file of any size to `to` (created or truncated, never through a link, given `mode`)
// and flushes it to the disk.
core::Status copy_file_flushed(FileSystem& files, const fs::path& from, const fs::path& to, unsigned mode) {
  auto in = platform::open_file(from, O_RDONLY);
  if (!in) return in.error();
  auto out = files.open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!out) return out.error();
  QM_TRY(platform::set_file_mode(out->get(), mode));
  // The kernel copies without passing the bytes through this process; where it cannot, read and
  // write in steps.
  auto in_kernel = platform::copy_in_kernel(in->get(), out->get());
  if (!in_kernel) return in_kernel.error();
  if (!*in_kernel) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto got = platform::read_some(in->get(), std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      if (!got) return got.error();
      if (*got == 0) break;
      QM_TRY(files.write(out->get(), to, std::string_view(buffer.data(), *got)));
    }
  }
  return files.sync(out->get(), to);
}

// Puts the last-known-good bytes in place of the program file. The program path always names a
// whole program: the bytes go to a file beside it first, the program file keeps a retired second
// name, and one rename replaces it. False when anything failed (nothing is then changed).
bool restore_program(FileSystem& files, const fs::path& program, std::string_view good_bytes) {
  fs::path prepared = program;
  prepared += ".old.restore";
  if (!write_whole_file(files, prepared, good_bytes, 0755)) {
    (void)files.remove(prepared);
    return false;
  }
  kill_point("guard-restore");
  if (!swap_in_file(files, program, prepared, retired_exe_path(program, files))) {
    (void)files.remove(prepared);
    return false;
  }
  return true;
}

bool try_restore(unsigned slot, const std::vector<std::string>& args, const GuardPlaces& places,
                 const Resolved& r, const std::string& hash) {
  auto skel = skel_path(r.program);
  if (!skel) return false;
  auto good = platform::read_file(*skel, {.max_bytes = UINT64_MAX});
  if (!good || core::sha256_hex(*good) == hash) return false;
  if (!restore_program(r.files, r.program, *good)) return false;

  {
    settings::ConfigLock lock;
    settings::Config config = settings::load_config(lock);
    config.update_block_hash = hash;
    settings::save_config(config);
  }
  for (unsigned s = 0; s < kSlotsReset; ++s)
    if (auto counter = start_counter_path(s)) (void)r.files.remove(*counter);

  const std::function<void(int)> exit = places.exit ? places.exit : std::function<void(int)>(end_process);
  // Under the service manager the restored program must start under its control again: a process
  // started here would be invisible to it and hold the service's instance lock against it.
  if (slot == 1 && platform::scm::started_by_service_manager()) {
    exit(1);
    return true;
  }
  const bool restarted = places.relaunch ? places.relaunch(args) : relaunch(args);
  if (!restarted) return false;
  exit(0);
  return true;
}

}  // namespace

std::optional<StartCounter> parse_start_counter(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < text.size() && pieces.size() < 2) {
    std::size_t start = pos;
    std::size_t next = pos;
    if (core::is_white_space(core::next_char(text, next))) {
      pos = next;
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t after = end;
      if (core::is_white_space(core::next_char(text, after))) break;
      end = after;
    }
    pieces.push_back(text.substr(start, end - start));
    pos = end;
  }
  if (pieces.size() < 2) return std::nullopt;
  auto count = parse_count(pieces[1]);
  if (!count) return std::nullopt;
  return StartCounter{std::string(pieces[0]), *count};
}

std::optional<fs::path> start_counter_path(unsigned slot) {
  auto dir = platform::user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / ("cc" + std::to_string(slot) + ".txt");
}

std::optional<fs::path> skel_path(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  return with_extension(program, "exe.skel");
}

std::optional<fs::path> skel_path() { return skel_path(platform::program_path()); }

void crash_guard(unsigned slot, const std::vector<std::string>& args, const GuardPlaces& places) {
  const Resolved r = resolve(places);
  if (r.program.empty()) return;
  const std::string hash = file_hash(r.program);
  if (hash.empty()) return;
  {
    std::lock_guard lock(start_hash_mu);
    start_hashes[r.program] = hash;
  }
  const auto counter = start_counter_path(slot);
  const std::uint32_t count = stored_count(counter, hash);
  // A successful restore ends the process (a test's stand-in for the exit returns here instead).
  if (count >= kRestoreThreshold && try_restore(slot, args, places, r, hash)) return;
  write_counter(r.files, counter, hash, count == UINT32_MAX ? count : count + 1);
}

void mark_clean_exit(unsigned slot, const GuardPlaces& places) {
  const Resolved r = resolve(places);
  if (auto counter = start_counter_path(slot)) (void)r.files.remove(*counter);
  auto skel = skel_path(r.program);
  if (!skel) return;
  const std::string hash = file_hash(r.program);
  if (hash.empty() || hash == file_hash(*skel)) return;
  {
    std::lock_guard lock(start_hash_mu);
    auto started = start_hashes.find(r.program);
    // The file at the path is not the one this process started from: it has not run yet.
    if (started != start_hashes.end() && started->second != hash) return;
  }
  const fs::path part = with_extension(*skel, "skel.part");
  if (copy_file_flushed(r.files, r.program, part, 0755)) (void)r.files.rename(part, *skel);
}

void spawn_clean_exit_timer(unsigned slot, std::chrono::milliseconds delay, const GuardPlaces& places) {
  (void)core::start_detached([slot, delay, places] {
    std::this_thread::sleep_for(delay);
    mark_clean_exit(slot, places);
  });
}

}  // namespace update
