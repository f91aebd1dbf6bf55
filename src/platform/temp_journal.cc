#include "platform/temp_journal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/fs_identity.h"

namespace platform {
namespace {

// One line per change: "+ name volume file born" records an item under a name, "- name volume
// file born" drops that record, "- name" every record of the name. A line cut short by a crash
// reads as nothing; it was never followed by the step it guarded.
constexpr std::string_view kRecordMark = "+ ";
constexpr std::string_view kDropMark = "- ";
// The file is written anew with the live records alone once it has grown past this many times
// their size, and past kCompactFloor: a long run's journal stays near the size of what it names,
// and a rewrite (two flushes and a rename) comes at most once in some hundred changes.
constexpr std::uint64_t kCompactFactor = 4;
constexpr std::uint64_t kCompactFloor = 64 * 1024;
// Lines longer than this were never written by the program (a name is at most 255 bytes).
constexpr std::size_t kLongestLine = 4096;

// Rewrites that fail are tried again after this many changes at most (doubling from one): a
// folder that refuses them costs a failed write now and then, not one per change.
constexpr std::uint64_t kLongestRetryGap = 1024;

struct Journal {
  std::mutex mu;
  std::condition_variable flushed;
  std::map<std::string, std::vector<ItemIdentity>, std::less<>> records;  // guarded by mu
  std::filesystem::path path;                                             // guarded by mu
  core::UniqueFd file;                                                    // guarded by mu; none until opened
  std::uint64_t written = 0;     // guarded by mu: bytes in the file
  std::uint64_t live = 0;        // guarded by mu: bytes the live records take as lines
  std::uint64_t appended = 0;    // guarded by mu: lines written to the file
  std::uint64_t on_disk = 0;     // guarded by mu: of those, the lines known to be on the disk
  bool flushing = false;         // guarded by mu: a writer is flushing the file, mu released
  bool opened = false;           // guarded by mu
  std::unique_ptr<FileLock> owner;  // guarded by mu: held while the file is this run's
  // Guarded by mu: the file holds every live record (else a step failed, and only a rewrite mends it).
  bool whole = true;
  bool failing = false;          // guarded by mu: a failure was told and no rewrite has worked since
  std::uint64_t changes = 0;     // guarded by mu: records and drops so far
  std::uint64_t retry_at = 0;    // guarded by mu: no rewrite before this many changes
  std::uint64_t retry_gap = 1;   // guarded by mu: the wait after the next failed rewrite
  TempJournalReport report;      // guarded by mu; set once, at the opening
  std::vector<TempJournalNews> news;  // guarded by mu: told once mu is released
};

Journal& journal() {
  static Journal* j = new Journal;  // used by detached threads until the process ends
  return *j;
}

std::string record_line(std::string_view mark, std::string_view name, const ItemIdentity& id) {
  return std::string(mark) + std::string(name) + ' ' + std::to_string(id.volume) + ' ' + std::to_string(id.file) +
         ' ' + std::to_string(id.born) + '\n';
}

using Records = std::map<std::string, std::vector<ItemIdentity>, std::less<>>;

// Adds the pair; false when it was there already.
bool add_record(Records& records, std::string_view name, const ItemIdentity& id) {
  auto& ids = records[std::string(name)];
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
  ids.push_back(id);
  return true;
}

// Drops the pair; false when it was not there.
bool drop_record(Records& records, std::string_view name, const ItemIdentity& id) {
  const auto found = records.find(name);
  if (found == records.end()) return false;
  auto& ids = found->second;
  const auto at = std::find(ids.begin(), ids.end(), id);
  if (at == ids.end()) return false;
  ids.erase(at);
  if (ids.empty()) records.erase(found);
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t space = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

std::optional<ItemIdentity> identity_of(std::string_view volume, std::string_view file, std::string_view born) {
  const auto v = core::parse_unsigned(volume), f = core::parse_unsigned(file), b = core::parse_unsigned(born);
  if (!v || !f || !b || *b > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return ItemIdentity{*v, *f, static_cast<std::int64_t>(*b)};
}

void replay_line(std::string_view line, Records& records) {
  const auto w = words(line.substr(std::min<std::size_t>(2, line.size())));
  if (w.empty() || w[0].empty()) return;
  const auto id = w.size() == 4 ? identity_of(w[1], w[2], w[3]) : std::nullopt;
  if (line.starts_with(kDropMark)) {
    if (w.size() == 1) records.erase(std::string(w[0]));
    else if (id) drop_record(records, w[0], *id);
  } else if (line.starts_with(kRecordMark) && id) {
    add_record(records, w[0], *id);
  }
}

// Reads a journal's text piece by piece: whole lines are replayed as they come, a last line
// without its end (cut short by a crash) counts for nothing.
class Replay {
 public:
  explicit Replay(Records& records) : records_(records) {}
  void feed(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) {
        if (!overlong_) pending_.append(text);
        if (pending_.size() > kLongestLine) {
          pending_.clear();
          overlong_ = true;
        }
        return;
      }
      if (!overlong_) {
        pending_.append(text.substr(0, end));
        replay_line(pending_, records_);
      }
      pending_.clear();
      overlong_ = false;
      text.remove_prefix(end + 1);
    }
  }

 private:
  Records& records_;
  std::string pending_;
  bool overlong_ = false;
};

// A step that failed: told, and mended by a rewrite at the next change (unless rewrites have been
// failing: then at the next try).
void lose(Journal& j, TempJournalNews::Kind kind, core::Error error) {
  j.whole = false;
  j.failing = true;
  j.news.push_back({kind, std::move(error)});
}

// Tells what happened while mu was held, with mu released (the report may log at leisure).
void tell(Journal& j, std::unique_lock<std::mutex>& lock) {
  if (j.news.empty()) return;
  std::vector<TempJournalNews> news;
  news.swap(j.news);
  const TempJournalReport report = j.report;
  lock.unlock();
  if (report)
    for (const auto& n : news) report(n);
}

std::string live_lines(const Records& records) {
  std::string text;
  for (const auto& [name, ids] : records)
    for (const auto& id : ids) text += record_line(kRecordMark, name, id);
  return text;
}

// Writes the file anew with the live records (flushed, then renamed over it) and appends there from
// then on. The file is the process's, not the served user's: written with the process's own file
// rights, whatever the calling thread has taken. A failure leaves the old file (when the new one
// could not be opened after taking its name, none: nothing more goes to the old one), and the next
// try comes some changes later. Called with mu held, the file's lock held.
void rewrite(Journal& j, std::unique_lock<std::mutex>& lock) {
  j.flushed.wait(lock, [&] { return !j.flushing; });
  const std::string text = live_lines(j.records);
  core::Status written;
  core::Result<core::UniqueFd> fresh = core::UniqueFd();
  if (auto own = ThreadFsIdentity::enter_own(); !own) {
    written = own.error();
  } else if (written = write_file_atomic(j.path, text, 0600); written) {
    fresh = open_file(j.path, O_WRONLY | O_APPEND | O_NOFOLLOW);
  }
  if (!written || !fresh) {
    if (written) {
      j.file.reset();
      j.whole = false;
    }
    j.failing = true;
    j.retry_at = j.changes + j.retry_gap;
    j.retry_gap = std::min(j.retry_gap * 2, kLongestRetryGap);
    j.news.push_back({TempJournalNews::Kind::RewriteFailed, written ? fresh.error() : written.error()});
    return;
  }
  j.file = std::move(*fresh);
  j.written = text.size();
  j.live = text.size();
  j.on_disk = j.appended;
  j.whole = true;
  j.retry_gap = 1;
  j.retry_at = 0;
  if (std::exchange(j.failing, false)) j.news.push_back({TempJournalNews::Kind::WrittenWhole, {}});
}

// Writes the line of a change already made to the records. Its number, for wait_on_disk; 0 when
// there is nothing to wait for: the records are in memory alone, or the file was written whole
// just now with the change in it. Called with mu held.
std::uint64_t append(Journal& j, std::unique_lock<std::mutex>& lock, const std::string& line) {
  ++j.changes;
  if (!j.owner) return 0;
  if (!j.whole) {
    if (j.changes >= j.retry_at) rewrite(j, lock);
    return 0;
  }
  if (auto wrote = write_all(j.file.get(), line); !wrote) {
    // A line cut short may lie at the file's end: nothing more is appended after it.
    lose(j, TempJournalNews::Kind::AppendFailed, wrote.error());
    return 0;
  }
  j.written += line.size();
  return ++j.appended;
}

// Waits until line `number` is on the disk. One writer flushes at a time, with mu released; those
// who come meanwhile wait for it and are covered by the next flush together. A flush that fails
// counts nothing as on the disk and ends every wait: the next change writes the file whole.
void wait_on_disk(Journal& j, std::unique_lock<std::mutex>& lock, std::uint64_t number) {
  while (j.whole && j.on_disk < number) {
    if (j.flushing) {
      j.flushed.wait(lock);
      continue;
    }
    j.flushing = true;
    const std::uint64_t covered = j.appended;
    const int fd = j.file.get();  // not replaced while flushing is set
    lock.unlock();
    auto synced = sync_file(fd);
    lock.lock();
    j.flushing = false;
    if (synced) j.on_disk = std::max(j.on_disk, covered);
    else if (j.whole) lose(j, TempJournalNews::Kind::FlushFailed, synced.error());
    j.flushed.notify_all();
  }
}

void compact_when_grown(Journal& j, std::unique_lock<std::mutex>& lock) {
  if (j.owner && j.whole && j.written >= kCompactFloor && j.written >= kCompactFactor * j.live &&
      j.changes >= j.retry_at)
    rewrite(j, lock);
}

#ifndef _WIN32

// The earlier file's records, when it is this account's alone: none for a missing file, the
// reason in `distrusted` for one that says nothing of this account's items, an error for one that
// cannot be read.
core::Status read_earlier(const std::filesystem::path& file, Records& earlier, std::optional<std::string>& distrusted) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) {
      distrusted = "a link";
      return {};
    }
    return core::errno_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::errno_error(errno);
  if (!S_ISREG(st.st_mode)) distrusted = "not a regular file";
  else if (st.st_uid != ::geteuid() && st.st_uid != 0) distrusted = "written by another account";
  else if (st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) distrusted = "linked elsewhere or writable by other accounts";
  if (distrusted) return {};
  Replay replay(earlier);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::errno_error(errno);
    if (n == 0) return {};
    replay.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

#else

core::Status read_earlier(const std::filesystem::path& file, Records& earlier, std::optional<std::string>& distrusted) {
  ReadOptions trusted;
  trusted.follow_link = false;
  trusted.trusted_owner_only = true;
  trusted.max_bytes = UINT64_MAX;
  auto text = read_file(file, trusted);
  if (!text) {
    if (text.error().kind == core::ErrorKind::NotFound) return {};
    if (text.error().kind != core::ErrorKind::PermissionDenied) return text.error();
    distrusted = text.error().message;
    return {};
  }
  Replay(earlier).feed(*text);
  return {};
}

#endif

}  // namespace

core::Result<TempJournalOpening> open_temp_journal(const std::filesystem::path& file, TempJournalReport report) {
  Journal& j = journal();
  std::unique_lock lock(j.mu);
  if (j.opened) return TempJournalOpening{};
  j.opened = true;
  TempJournalOpening opening;
  // One run at a time keeps the file: a second run that rewrote it would carry a record that the
  // first then drops only in the file it had open, and a later run would find that record alive.
  // The lock is this account's alone: whatever another account put under its name first is put
  // out of the way (FileLock), and said.
  const std::filesystem::path lock_file = std::filesystem::path(file) += ".lock";
  auto owner = std::make_unique<FileLock>(lock_file, 0600, std::chrono::milliseconds(0));
  opening.lock_displaced = owner->displaced();
  if (!owner->held() && owner->timed_out())
    return core::Error{core::ErrorKind::AlreadyExists, "another run of the program keeps the journal"};
  if (!owner->held()) return core::io_error(core::path_utf8(lock_file) + ": the lock cannot be taken");
  // Anything but a file under the journal's name (a folder would keep the file from ever taking
  // it) is put out of the way.
  auto cleared = clear_for_file(file);
  if (!cleared) return cleared.error().with_context(core::path_utf8(file));
  opening.journal_displaced = std::move(*cleared);
  Records earlier;
  QM_TRY(read_earlier(file, earlier, opening.distrusted));
  // This run's records so far, made before the file was known, come after the earlier ones.
  for (const auto& [name, ids] : j.records)
    for (const auto& id : ids) add_record(earlier, name, id);
  j.records = std::move(earlier);
  j.owner = std::move(owner);
  j.path = file;
  j.report = std::move(report);
  // A fresh file of this account's, whatever held the name. One that cannot be written is said
  // and tried again at the next change.
  j.whole = false;
  rewrite(j, lock);
  tell(j, lock);
  return opening;
}

void record_temp(std::string_view name, const ItemIdentity& identity) {
  Journal& j = journal();
  std::unique_lock lock(j.mu);
  if (!add_record(j.records, name, identity)) return;
  const std::string line = record_line(kRecordMark, name, identity);
  j.live += line.size();
  // On disk before the item may take the name: a run killed or cut off from power after that
  // leaves nothing hidden for good.
  wait_on_disk(j, lock, append(j, lock, line));
  tell(j, lock);
}

void forget_temp(std::string_view name) {
  Journal& j = journal();
  std::unique_lock lock(j.mu);
  const auto found = j.records.find(name);
  if (found == j.records.end()) return;
  for (const auto& id : found->second) j.live -= record_line(kRecordMark, name, id).size();
  j.records.erase(found);
  // Not waited for: a drop lost in a crash leaves a record whose item has another name (or none),
  // which removes nothing.
  append(j, lock, std::string(kDropMark) + std::string(name) + '\n');
  compact_when_grown(j, lock);
  tell(j, lock);
}

void forget_temp(std::string_view name, const ItemIdentity& identity) {
  Journal& j = journal();
  std::unique_lock lock(j.mu);
  if (!drop_record(j.records, name, identity)) return;
  j.live -= record_line(kRecordMark, name, identity).size();
  append(j, lock, record_line(kDropMark, name, identity));
  compact_when_grown(j, lock);
  tell(j, lock);
}

bool is_recorded_temp(std::string_view name, const ItemIdentity& identity) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  const auto found = j.records.find(name);
  return found != j.records.end() && std::find(found->second.begin(), found->second.end(), identity) != found->second.end();
}

std::vector<ItemIdentity> recorded_temps(std::string_view name) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  const auto found = j.records.find(name);
  return found == j.records.end() ? std::vector<ItemIdentity>{} : found->second;
}

}  // namespace platform
