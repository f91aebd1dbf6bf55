#include "platform/temp_journal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/helpers.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"

namespace platform {
namespace {

// One line per change: "+ name volume file born" records an item, "- name" drops its record. A
// line cut short by a crash reads as nothing; it was never followed by the step it guarded.
constexpr std::string_view kRecordMark = "+ ";
constexpr std::string_view kDropMark = "- ";
// With no item recorded, a file that has grown past this is emptied (where the system can cut a
// file it appends to): a long run's journal stays small.
constexpr std::uint64_t kEmptyAgainAt = 64 * 1024;

struct Journal {
  std::mutex mu;
  std::map<std::string, ItemIdentity, std::less<>> records;  // guarded by mu
  core::UniqueFd file;                                       // guarded by mu; none until opened
  std::uint64_t written = 0;                                 // guarded by mu: bytes in the file
  bool opened = false;                                       // guarded by mu
  std::unique_ptr<FileLock> owner;                           // guarded by mu: held while the file is this run's
};

Journal& journal() {
  static Journal* j = new Journal;  // used by detached threads until the process ends
  return *j;
}

std::string record_line(std::string_view name, const ItemIdentity& id) {
  return std::string(kRecordMark) + std::string(name) + ' ' + std::to_string(id.volume) + ' ' +
         std::to_string(id.file) + ' ' + std::to_string(id.born) + '\n';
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

void replay(std::string_view text, std::map<std::string, ItemIdentity, std::less<>>& records) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto w = words(line.substr(std::min<std::size_t>(2, line.size())));
    if (line.starts_with(kDropMark) && w.size() == 1) {
      records.erase(std::string(w[0]));
    } else if (line.starts_with(kRecordMark) && w.size() == 4) {
      const auto volume = core::parse_unsigned(w[1]), file = core::parse_unsigned(w[2]), born = core::parse_unsigned(w[3]);
      if (volume && file && born && *born <= static_cast<std::uint64_t>(INT64_MAX) && !w[0].empty())
        records[std::string(w[0])] = ItemIdentity{*volume, *file, static_cast<std::int64_t>(*born)};
    }
  }
}

// Appends a line to the open file; `durable` waits until it is on the disk. Called with mu held.
void append(Journal& j, const std::string& line, bool durable) {
  if (!j.file) return;
  if (!write_all(j.file.get(), line).ok()) return;
  j.written += line.size();
  if (durable) (void)sync_file(j.file.get());
}

}  // namespace

core::Status open_temp_journal(const std::filesystem::path& file) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  if (j.opened) return {};
  j.opened = true;
  // One run at a time keeps the file: a second run that rewrote it would carry a record that the
  // first then drops only in the file it had open, and a later run would find that record alive.
  auto owner = std::make_unique<FileLock>(std::filesystem::path(file) += ".lock", 0600, std::chrono::milliseconds(0));
  if (!owner->held()) return core::Error{core::ErrorKind::AlreadyExists, "another run of the program keeps the journal"};
  j.owner = std::move(owner);
  ReadOptions trusted;
  trusted.follow_link = false;
  trusted.trusted_owner_only = true;
  std::map<std::string, ItemIdentity, std::less<>> earlier;
  if (auto text = read_file(file, trusted)) replay(*text, earlier);
  // This run's records so far, made before the file was known, come after the earlier ones.
  for (auto& [name, id] : j.records) earlier.insert_or_assign(name, id);
  j.records = std::move(earlier);
  std::string kept;
  for (const auto& [name, id] : j.records) kept += record_line(name, id);
  // A fresh file of this account's, whatever held the name.
  QM_TRY(write_file_atomic(file, kept, 0600));
  auto fd = open_file(file, O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (!fd) return fd.error();
  j.file = std::move(*fd);
  j.written = kept.size();
  return {};
}

void record_temp(std::string_view name, const ItemIdentity& identity) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  j.records.insert_or_assign(std::string(name), identity);
  // Not waited for: a record lost in a crash leaves its item for good, hidden, never another's.
  append(j, record_line(name, identity), false);
}

void record_made_temp(std::string_view name, int fd, std::int64_t made_since) {
  auto identity = descriptor_identity(fd);
  if (identity && identity->born >= made_since) record_temp(name, *identity);
}

void forget_temp(std::string_view name) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  const auto found = j.records.find(name);
  if (found == j.records.end()) return;
  j.records.erase(found);
  append(j, std::string(kDropMark) + std::string(name) + '\n', true);
#ifndef _WIN32
  if (j.file && j.records.empty() && j.written >= kEmptyAgainAt && ::ftruncate(j.file.get(), 0) == 0) j.written = 0;
#endif
}

bool is_recorded_temp(std::string_view name, const ItemIdentity& identity) {
  Journal& j = journal();
  std::lock_guard lock(j.mu);
  const auto found = j.records.find(name);
  return found != j.records.end() && found->second == identity;
}

}  // namespace platform
