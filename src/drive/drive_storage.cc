#include "drive/drive_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unicode.h"

namespace drive {

core::Result<std::size_t> StringReader::read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  std::memcpy(buffer.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::Result<std::size_t> LimitedReader::read(std::span<std::uint8_t> buffer) {
  if (left_ == 0 || buffer.empty()) return std::size_t{0};
  if (buffer.size() > left_) buffer = buffer.first(static_cast<std::size_t>(left_));
  auto n = inner_->read(buffer);
  if (n) left_ -= *n;
  return n;
}

core::Result<std::string> read_all(ByteReader& reader, std::uint64_t max_bytes) {
  std::string out;
  std::uint8_t buffer[8192];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return core::invalid_data("내용이 너무 큽니다");
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

#ifdef _WIN32
namespace {

// Names that Windows turns into something else: a device (CON, NUL, COM1, ...: with any extension,
// in any letter case) or, with a dot or blank at the end, another file's name.
bool windows_alters(std::string_view segment) {
  if (segment.back() == '.' || segment.back() == ' ') return true;
  std::string stem(segment.substr(0, segment.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = core::ascii_lower(stem);
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view d : kDevices)
    if (stem == d) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace
#endif

core::Result<std::vector<std::string>> split_storage_path(std::string_view path, NameRule rule) {
#ifdef _WIN32
  rule = NameRule::Portable;  // Windows holds no '\' or ':' in a name
#endif
  const std::string_view refused = rule == NameRule::Portable ? std::string_view("\\:\0", 3) : std::string_view("\0", 1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find_first_of(refused) != std::string_view::npos)
      return core::permission_denied("허용되지 않는 경로입니다");
#ifdef _WIN32
    if (windows_alters(segment)) return core::permission_denied("허용되지 않는 경로입니다");
#endif
    segments.emplace_back(segment);
  }
  return segments;
}

core::Result<OpenedFile> DriveStorage::open_file(std::string_view path, const ChooseSpan& choose) {
  auto entry = stat(path);
  if (!entry) return entry.error();
  if (entry->is_dir) return core::errno_error(EISDIR);
  OpenedFile opened{std::move(*entry), nullptr};
  if (auto span = choose(opened.entry)) {
    auto reader = read(path, span->first, span->second);
    if (!reader) return reader.error();
    opened.reader = std::move(*reader);
  }
  return opened;
}

core::Status DriveStorage::rename_in_one_step(std::string_view, std::string_view, OverExisting, std::string_view) {
  return core::unsupported("이 저장소는 한 번에 이름을 바꾸지 못합니다");
}

core::Status DriveStorage::removable(std::string_view) { return {}; }

bool same_version(const StorageEntry& a, const StorageEntry& b) {
  if (!a.etag.empty() || !b.etag.empty()) return a.etag == b.etag;
  return a.is_dir == b.is_dir && a.size == b.size && a.modified == b.modified;
}

core::Result<WriteOutcome> DriveStorage::write_if_unchanged(std::string_view path, ByteReader& source,
                                                            std::optional<std::uint64_t> length,
                                                            const std::optional<StorageEntry>& expected) {
  std::optional<StorageEntry> current;
  if (auto entry = stat(path)) current = std::move(*entry);
  else if (entry.error().kind != core::ErrorKind::NotFound) return entry.error();
  if (current.has_value() != expected.has_value() || (current && !same_version(*current, *expected)))
    return WriteOutcome::Changed;
  QM_TRY(write(path, source, length));
  return WriteOutcome::Written;
}

core::Status copy_unsupported() { return core::unsupported("이 저장소는 직접 복사하지 못합니다"); }

core::Result<PathRelation> segment_relation(std::string_view a, std::string_view b, NameRule rule) {
  auto sa = split_storage_path(a, rule);
  if (!sa) return sa.error();
  auto sb = split_storage_path(b, rule);
  if (!sb) return sb.error();
  const std::size_t common = std::min(sa->size(), sb->size());
  if (!std::equal(sa->begin(), sa->begin() + static_cast<std::ptrdiff_t>(common), sb->begin())) return PathRelation::Apart;
  return sa->size() == sb->size() ? PathRelation::Same : PathRelation::Nested;
}

}  // namespace drive
