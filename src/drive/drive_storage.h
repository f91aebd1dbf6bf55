// DriveStorage: the one interface through which the cloud drive reads and changes files, whoever
// holds them (this computer's shared folders, Google Drive, OneDrive). The WebDAV methods call it
// for every request; tests/drive/storage_conformance.h is the suite every implementation passes.
//
// Storage paths name a file or folder inside one storage: '/'-separated segments relative to the
// storage's top folder, already percent-decoded. split_storage_path is the one rule that reads
// them. A path without segments ("", "/", "/./") names the top folder.
//
// Errors: every operation but quota gives its result or a core::Error whose kind tells the WebDAV
// layer the status (NotFound 404, PermissionDenied 403, AlreadyExists 405, InvalidInput 400,
// IsFolder 405, NameTooLong 414, NoSpace 507, LinkLoop 508, any other 502) and whose message is a
// text for people. Unsupported from rename or copy is the sign
// to copy through read and write instead.
//
// Threads: a storage object belongs to one thread at a time (each drive-share connection builds its
// own); implementations that share state between objects guard it themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace drive {

// One file or folder as a storage reports it.
struct StorageEntry {
  std::string name;           // the last segment of the path; empty for the top folder
  std::uint64_t size = 0;     // bytes; 0 for folders
  std::int64_t modified = 0;  // whole seconds since 1970-01-01 UTC; 0 when the storage gives no time
  bool is_dir = false;
  // Listed through a link (the values are its target's): a tree copy never descends through one.
  bool is_link = false;
  // A strong validator of a file's content, quoted as an HTTP entity tag ("\"...\""), that changes
  // whenever the content may have; empty where the storage gives none (and for folders).
  std::string etag{};
  bool operator==(const StorageEntry&) const = default;
};

// A source of bytes read front to back.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes into the buffer; 0 means the end (never for an empty buffer
  // before the end). Interrupted reads are retried inside.
  virtual core::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Bytes held in memory.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Another reader cut off after `limit` bytes; the rest of the inner reader stays unread.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(std::unique_ptr<ByteReader> inner, std::uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  std::uint64_t left_;
};

// Reads the reader to its end; more than `max_bytes` is an InvalidData error.
core::Result<std::string> read_all(ByteReader& reader, std::uint64_t max_bytes);

// (available bytes, total bytes) of a storage.
struct Quota {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
  bool operator==(const Quota&) const = default;
};

// How two paths of one storage lie to each other. MOVE and COPY ask first: a destination that is
// the source itself would be deleted as the "existing" destination, and a copy into its own
// subtree would never end.
enum class PathRelation {
  Same,    // the two paths name one item
  Nested,  // one lies inside the other (either way)
  Apart,
};

// The part of a file an answer sends, chosen once the file's entry is known: (offset, length), or
// none for no bytes at all.
using ByteSpan = std::pair<std::uint64_t, std::uint64_t>;
using ChooseSpan = std::function<std::optional<ByteSpan>(const StorageEntry&)>;

// A file opened for one answer: the entry of the very file opened and a reader of the chosen span
// (none when none was chosen).
struct OpenedFile {
  StorageEntry entry;
  std::unique_ptr<ByteReader> reader;
};

// What a conditional write found when its content was to take the file's place.
enum class WriteOutcome {
  Written,
  Changed,  // the file was no longer the one the conditions saw: nothing replaced
};

// Whether two entries of one path are the same version of it: the same entity tag where the
// storage gives one, else the same kind, size and time.
bool same_version(const StorageEntry& a, const StorageEntry& b);

// How a rename in one step meets an item already at its destination.
enum class OverExisting {
  Refuse,       // AlreadyExists when something is there
  ReplaceFile,  // a file takes the place of a file, which is gone with the same step
  Exchange,     // the two trade places (a folder over a folder), and the old item then moves on from the
                // source's name to the aside name in the same step (without one it stays at the source's
                // name, which must then be one no request reaches); the storage may remove it there
                // within the step
};

class DriveStorage {
 public:
  virtual ~DriveStorage() = default;

  // The nine operations, in this slot order.
  virtual core::Result<StorageEntry> stat(std::string_view path) = 0;
  // The direct children of a folder.
  virtual core::Result<std::vector<StorageEntry>> list(std::string_view path) = 0;
  // The file's bytes from `offset` on (nothing when it lies past the end), at most `length` bytes
  // when one is given. The reader is the caller's.
  virtual core::Result<std::unique_ptr<ByteReader>> read(std::string_view path, std::uint64_t offset,
                                                         std::optional<std::uint64_t> length) = 0;
  // Creates or replaces the file with the source's bytes: until the source ends, or `length` bytes
  // when a length (the size the source announces) is given; further bytes stay unread. The source
  // is only lent for the call.
  virtual core::Status write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) = 0;
  // One new folder; its parent must exist.
  virtual core::Status mkdir(std::string_view path) = 0;
  // The delete operation: the file, or the folder with everything in it, is gone.
  virtual core::Status remove(std::string_view path) = 0;
  // The entry now lives at `to`.
  virtual core::Status rename(std::string_view from, std::string_view to) = 0;
  // Absent when the storage gives no figures; never an error.
  virtual std::optional<Quota> quota() = 0;
  // A copy made inside the storage; copy_unsupported for a storage without one.
  virtual core::Status copy(std::string_view from, std::string_view to) = 0;

  // How the two paths lie to each other; segment_relation for a storage whose paths name items
  // one to one.
  virtual core::Result<PathRelation> relation(std::string_view a, std::string_view b) = 0;

  // Opens a file for a GET so that the answer's length and its bytes come from one file even while
  // the file is being replaced: `choose` sees that file's entry. The default stats, then reads.
  virtual core::Result<OpenedFile> open_file(std::string_view path, const ChooseSpan& choose);

  // Renames in one step that a crash cannot split, meeting what is at `to` as `over` says. For an
  // exchange, `aside` (a new name beside `from`, or empty) is where the old item goes, before any
  // other change of the storage's can reach the source's name: two opposite moves at once keep one
  // of the two items, and nothing is put into the old item on its way out. The caller removes what
  // is left of it there (NotFound: nothing). CrossesDevices when one rename cannot reach (copy
  // instead); Unsupported for a storage without such a rename (the default).
  virtual core::Status rename_in_one_step(std::string_view from, std::string_view to, OverExisting over,
                                          std::string_view aside);
  // Whether the item could be removed with everything in it, asked before a move that removes it
  // last; the default: nothing is known to stand in the way.
  virtual core::Status removable(std::string_view path);

  // A write decided when it commits: the file is replaced only while it is still the version
  // `expected` names (none: no item at the path), compared right before the new content takes its
  // place; else Changed, and the new content is dropped. The default compares before it writes
  // (a storage that cannot compare at the moment of the replacement).
  virtual core::Result<WriteOutcome> write_if_unchanged(std::string_view path, ByteReader& source,
                                                        std::optional<std::uint64_t> length,
                                                        const std::optional<StorageEntry>& expected);
};

// Which names a storage path may hold beyond "..", NUL and '/', which no storage takes.
enum class NameRule {
  Portable,    // no '\' or ':' either, on every system (the cloud storages: their paths travel in
               // request URLs where ':' has a meaning)
  ThisSystem,  // what this computer's file system holds: on Linux every other byte; on Windows the
               // portable rule and the names Windows would alter (this computer's shared folders)
};

// The segments of a storage path: empty and "." segments are skipped; a segment "..", or one that
// holds NUL or a character `rule` refuses, makes the path invalid: PermissionDenied "허용되지 않는
// 경로입니다".
core::Result<std::vector<std::string>> split_storage_path(std::string_view path, NameRule rule = NameRule::Portable);

// The copy of a storage that has none: Unsupported "이 저장소는 직접 복사하지 못합니다".
core::Status copy_unsupported();

// Compares the segment lists: equal lists are Same, a list that begins the other is Nested.
core::Result<PathRelation> segment_relation(std::string_view a, std::string_view b, NameRule rule = NameRule::Portable);

}  // namespace drive
