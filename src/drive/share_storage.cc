#include "drive/share_storage.h"

#include <cerrno>
#include <mutex>
#include <set>

#include "core/thread_start.h"
#include "core/unicode.h"
#include "drive/webdav_text.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/share_places.h"
#include "settings/shares.h"

namespace drive {
namespace {

// The shared folders hold every name this computer's file system holds.
constexpr NameRule kNames = NameRule::ThisSystem;

namespace fs = std::filesystem;

// A followed link may pass at most this many further links (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// write copies through a buffer of this size, so a file of any size passes without being held.
constexpr std::size_t kCopyBuffer = 8192;

core::Error outside_share() { return core::permission_denied("허용되지 않는 경로입니다"); }
core::Error read_only_share() { return core::permission_denied("읽기 전용으로 공유된 폴더입니다"); }

std::vector<std::string> rest_segments(std::string_view rest) {
  // The rest comes from split segments: splitting it again cannot fail.
  return split_storage_path(rest, kNames).value_or(std::vector<std::string>{});
}

// The place on disk of the first `count` segments below the share's real folder. Every link that is
// followed must lead inside; the last segment's link is followed only when `follow_last`. A name
// that does not exist fails with NotFound, unless `missing_as_written`: then the walk ends there and
// the remaining segments are added as written (a place to compare, not to open).
core::Result<fs::path> locate(const fs::path& root, const std::vector<std::string>& segments, std::size_t count,
                              bool follow_last, bool missing_as_written = false) {
  fs::path current = root;
  std::size_t i = 0;
  for (; i < count; ++i) {
    fs::path next = current / core::utf8_path(segments[i]);
    if (i + 1 == count && !follow_last) return next;
    auto status = platform::file_status(next, false);
    if (status && status->is_link) {
      auto real = platform::real_path(next);
      if (real && !platform::lies_within(*real, root)) return outside_share();
      if (real) next = std::move(*real);
      else status = real.error();
    }
    if (!status) {
      if (missing_as_written && status.error().kind == core::ErrorKind::NotFound) break;
      return status.error();
    }
    current = std::move(next);
  }
  for (; i < count; ++i) current /= core::utf8_path(segments[i]);
  return current;
}

core::Result<fs::path> share_root(const SharedFolder& share) { return platform::real_path(share.folder); }

// The file that a write to the path creates or replaces: links at the end are followed, also one
// whose target does not exist yet (the name it gives is made), each checked to stay inside.
core::Result<fs::path> write_target(const fs::path& root, const std::vector<std::string>& segments) {
  if (segments.empty()) return root;
  auto parent = locate(root, segments, segments.size() - 1, true);
  if (!parent) return parent.error();
  fs::path target = *parent / core::utf8_path(segments.back());
  for (int hops = 0;; ++hops) {
    auto status = platform::file_status(target, false);
    if (!status) {
      if (status.error().kind == core::ErrorKind::NotFound) return target;
      return status.error();
    }
    if (!status->is_link) return target;
    if (hops == kMaxLinkHops) return core::errno_error(ELOOP);
    auto real = platform::real_path(target);
    if (real) {
      if (!platform::lies_within(*real, root)) return outside_share();
      return *real;
    }
    if (real.error().kind != core::ErrorKind::NotFound) return real.error();
    // A link to a name not made yet.
    auto text = platform::read_link(target);
    if (!text) return text.error();
    const fs::path link = core::utf8_path(*text);
    const fs::path named = link.is_absolute() ? link : target.parent_path() / link;
    const fs::path name = named.filename();
    if (name.empty() || name == "." || name == "..") return core::errno_error(ENOENT);
    auto dir = platform::real_path(named.parent_path());
    if (!dir) return dir.error();
    if (!platform::lies_within(*dir, root)) return outside_share();
    target = *dir / name;
  }
}

// The same file, unchanged: a write or a replacement gives another inode, size or time.
bool same_identity(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
         a.is_dir == b.is_dir && a.is_link == b.is_link;
}

// Where a share path stands on disk, with the segments below the share.
struct Place {
  const SharedFolder* share;
  fs::path root;  // the share folder's real path
  std::vector<std::string> segments;
};

core::Result<Place> place_of(const ShareStorage& storage, std::string_view path) {
  auto location = resolve_share_path(storage, path);
  if (!location) return location.error();
  auto root = share_root(*location->share);
  if (!root) return root.error();
  return Place{location->share, std::move(*root), rest_segments(location->rest)};
}

class FileReader final : public ByteReader {
 public:
  explicit FileReader(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return platform::read_some(fd_.get(), buffer);
  }

 private:
  core::UniqueFd fd_;
};

StorageEntry entry_of(std::string name, const platform::FileStatus& status) {
  StorageEntry entry{std::move(name), status.is_dir ? 0 : status.size, status.modified, status.is_dir};
  // The file's identity, length and modification time to the nanosecond: a replaced, rewritten or
  // touched file gets another tag.
  if (!status.is_dir) entry.etag = entity_tag(status.inode, status.size, status.modified_ns);
  return entry;
}

}  // namespace

ShareStorage shared_folder_list(const std::vector<settings::ShareConf>& shares) {
  std::vector<SharedFolder> served;
  for (const auto& share : shares)
    if (settings::share_is_served(share)) served.push_back(SharedFolder{share.name, core::utf8_path(share.path), share.read_only});
  return ShareStorage(std::move(served));
}

core::Result<ShareLocation> resolve_share_path(const ShareStorage& storage, std::string_view path) {
  auto segments = split_storage_path(path, kNames);
  if (!segments) return segments.error();
  if (segments->empty()) return core::permission_denied("공유 목록에는 파일을 둘 수 없습니다");
  for (const auto& share : storage.shares()) {
    if (!core::ascii_iequals(share.name, segments->front())) continue;
    std::string rest;
    for (std::size_t i = 1; i < segments->size(); ++i) {
      if (i > 1) rest += '/';
      rest += (*segments)[i];
    }
    return ShareLocation{&share, std::move(rest)};
  }
  return core::not_found("없는 파일입니다");
}

core::Result<fs::path> share_local_path(const SharedFolder& share, std::string_view rest) {
  auto root = share_root(share);
  if (!root) return root.error();
  const auto segments = rest_segments(rest);
  return locate(*root, segments, segments.size(), true);
}

core::Result<std::vector<StorageEntry>> list_local_dir(const SharedFolder& share, std::string_view rest) {
  auto root = share_root(share);
  if (!root) return root.error();
  const auto segments = rest_segments(rest);
  auto path = locate(*root, segments, segments.size(), true);
  if (!path) return path.error();
  auto entries = platform::read_dir(*path);
  if (!entries) return entries.error();
  std::vector<StorageEntry> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    if (platform::is_replacement_temp_name(entry.name)) continue;  // a write still under way
    if (entry.status.is_link) {
      // Listed as what a GET of it gives: its target, when that lies inside the share; a link that
      // leads outside or nowhere is refused there and left out here.
      auto real = platform::real_path(*path / core::utf8_path(entry.name));
      if (!real || !platform::lies_within(*real, *root)) continue;
      auto target = platform::file_status(*real, true);
      if (!target) continue;
      StorageEntry listed = entry_of(std::move(entry.name), *target);
      listed.is_link = true;
      out.push_back(std::move(listed));
      continue;
    }
    // Names keep their bytes, also those that are not UTF-8: the href carries them percent-encoded
    // and the request that comes back with it reaches the same file.
    out.push_back(entry_of(std::move(entry.name), entry.status));
  }
  return out;
}

namespace {

// The local path of a share path, every link followed and checked.
core::Result<fs::path> followed_local_path(const ShareStorage& storage, std::string_view path) {
  auto location = resolve_share_path(storage, path);
  if (!location) return location.error();
  return share_local_path(*location->share, location->rest);
}

}  // namespace

core::Result<StorageEntry> ShareStorage::stat(std::string_view path) {
  auto segments = split_storage_path(path, kNames);
  if (!segments) return segments.error();
  if (segments->empty()) return StorageEntry{"", 0, 0, true};
  auto local = followed_local_path(*this, path);
  if (!local) return local.error();
  auto status = platform::file_status(*local, true);
  if (!status) return status.error();
  return entry_of(segments->back(), *status);
}

core::Result<std::vector<StorageEntry>> ShareStorage::list(std::string_view path) {
  auto segments = split_storage_path(path, kNames);
  if (!segments) return segments.error();
  if (segments->empty()) {
    std::vector<StorageEntry> top;
    for (const auto& share : shares_) top.push_back(StorageEntry{share.name, 0, 0, true});
    return top;
  }
  auto location = resolve_share_path(*this, path);
  if (!location) return location.error();
  return list_local_dir(*location->share, location->rest);
}

core::Result<OpenedFile> ShareStorage::open_file(std::string_view path, const ChooseSpan& choose) {
  auto segments = split_storage_path(path, kNames);
  if (!segments) return segments.error();
  if (segments->empty()) return core::errno_error(EISDIR);
  auto local = followed_local_path(*this, path);
  if (!local) return local.error();
  auto fd = platform::open_for_reading(*local, 0);
  if (!fd) return fd.error();
  // Size and time of the file opened, not of whatever the name holds a moment later.
  auto status = platform::descriptor_status(fd->get());
  if (!status) return status.error();
  OpenedFile opened{entry_of(segments->back(), *status), nullptr};
  if (auto span = choose(opened.entry)) {
    QM_TRY(platform::seek_from_start(fd->get(), span->first));
    opened.reader = std::make_unique<LimitedReader>(std::make_unique<FileReader>(std::move(*fd)), span->second);
  }
  return opened;
}

core::Result<std::unique_ptr<ByteReader>> ShareStorage::read(std::string_view path, std::uint64_t offset,
                                                             std::optional<std::uint64_t> length) {
  auto local = followed_local_path(*this, path);
  if (!local) return local.error();
  auto fd = platform::open_for_reading(*local, offset);
  if (!fd) return fd.error();
  std::unique_ptr<ByteReader> reader = std::make_unique<FileReader>(std::move(*fd));
  if (length) reader = std::make_unique<LimitedReader>(std::move(reader), *length);
  return reader;
}

core::Status ShareStorage::write(std::string_view path, ByteReader& source, std::optional<std::uint64_t> length) {
  auto written = write_file(path, source, length, nullptr);
  if (!written) return written.error();
  return {};
}

core::Result<WriteOutcome> ShareStorage::write_if_unchanged(std::string_view path, ByteReader& source,
                                                            std::optional<std::uint64_t> length,
                                                            const std::optional<StorageEntry>& expected) {
  return write_file(path, source, length, &expected);
}

core::Result<WriteOutcome> ShareStorage::write_file(std::string_view path, ByteReader& source,
                                                    std::optional<std::uint64_t> length,
                                                    const std::optional<StorageEntry>* expected) {
  auto place = place_of(*this, path);
  if (!place) return place.error();
  if (place->share->read_only) return read_only_share();
  auto target = write_target(place->root, place->segments);
  if (!target) return target.error();
  // The file as it is before the body is read: what the replacement must still find.
  std::optional<platform::FileStatus> seen;
  if (auto status = platform::file_status(*target, true); status) {
    if (status->is_dir) return core::errno_error(EISDIR);
    // The file is replaced by a new one, which needs only the folder's write permission: the file's
    // own stays the rule, as if it were written in place.
    auto writable = platform::can_write_in_place(*target);
    if (!writable) return writable.error();
    if (!*writable) return core::errno_error(EACCES);
    seen = *status;
  }
  if (expected) {
    const bool same = seen ? expected->has_value() && same_version(entry_of("", *seen), **expected) : !expected->has_value();
    if (!same) return WriteOutcome::Changed;  // before a byte of the body is read
  }
  auto file = platform::TempFile::begin(*target);
  if (!file) return file.error();
  std::uint8_t buffer[kCopyBuffer];
  std::uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    const std::size_t want = left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
    auto n = source.read(std::span(buffer, want));
    if (!n) return n.error();  // the temporary file goes with `file`
    if (*n == 0) break;
    QM_TRY(file->write(std::string_view(reinterpret_cast<const char*>(buffer), *n)));
    left -= *n;
  }
  if (expected && step_hook_) step_hook_(Step::BodyWritten);
  const platform::PlaceHold hold({*target});
  if (!expected) {
    QM_TRY(file->commit(hold));
    return WriteOutcome::Written;
  }
  bool compared = false;
  auto replaced = file->commit_if(hold, [&](const std::optional<platform::FileStatus>& now) {
    const bool same = now.has_value() == seen.has_value() && (!now || same_identity(*now, *seen));
    if (same && !std::exchange(compared, true) && step_hook_) step_hook_(Step::Compared);
    return same;
  });
  if (!replaced) return replaced.error();
  return *replaced ? WriteOutcome::Written : WriteOutcome::Changed;
}

core::Status ShareStorage::mkdir(std::string_view path) {
  auto place = place_of(*this, path);
  if (!place) return place.error();
  if (place->share->read_only) return read_only_share();
  auto local = locate(place->root, place->segments, place->segments.size(), false);
  if (!local) return local.error();
  return platform::PlaceHold({*local}).make_folder(*local);
}

core::Status ShareStorage::remove(std::string_view path) {
  auto place = place_of(*this, path);
  if (!place) return place.error();
  if (place->share->read_only) return read_only_share();
  if (place->segments.empty()) return core::permission_denied("맨 위 폴더는 지울 수 없습니다");
  auto local = locate(place->root, place->segments, place->segments.size(), false);
  if (!local) return local.error();
  return platform::PlaceHold({*local}).remove(*local);
}

core::Status ShareStorage::rename(std::string_view from, std::string_view to) {
  auto source = resolve_share_path(*this, from);
  if (!source) return source.error();
  auto destination = resolve_share_path(*this, to);
  if (!destination) return destination.error();
  if (source->share->read_only || destination->share->read_only) return read_only_share();
  if (source->share != destination->share)
    return core::unsupported("다른 공유 폴더로는 옮기기 대신 복사하세요");
  auto root = share_root(*source->share);
  if (!root) return root.error();
  const auto from_segments = rest_segments(source->rest);
  const auto to_segments = rest_segments(destination->rest);
  auto from_local = locate(*root, from_segments, from_segments.size(), false);
  if (!from_local) return from_local.error();
  auto to_local = locate(*root, to_segments, to_segments.size(), false);
  if (!to_local) return to_local.error();
  return platform::PlaceHold({*from_local, *to_local}).rename(*from_local, *to_local, platform::RenameOver::Replace);
}

core::Status ShareStorage::copy(std::string_view from, std::string_view to) {
  auto source = place_of(*this, from);
  if (!source) return source.error();
  auto destination = place_of(*this, to);
  if (!destination) return destination.error();
  if (destination->share->read_only) return read_only_share();
  if (destination->segments.empty()) return core::errno_error(EEXIST);
  auto from_local = locate(source->root, source->segments, source->segments.size(), false);
  if (!from_local) return from_local.error();
  auto to_parent = locate(destination->root, destination->segments, destination->segments.size() - 1, true);
  if (!to_parent) return to_parent.error();
  const fs::path to_local = *to_parent / core::utf8_path(destination->segments.back());
  auto copied = platform::PlaceHold({to_local}).copy(*from_local, to_local);
  if (!copied && copied.error().kind == core::ErrorKind::Unsupported) return copy_unsupported();  // item by item
  return copied;
}

core::Status ShareStorage::rename_in_one_step(std::string_view from, std::string_view to, OverExisting over,
                                              std::string_view aside) {
  auto source = resolve_share_path(*this, from);
  if (!source) return source.error();
  auto destination = resolve_share_path(*this, to);
  if (!destination) return destination.error();
  if (source->share->read_only || destination->share->read_only) return read_only_share();
  if (source->share != destination->share) return core::errno_error(EXDEV);
  auto root = share_root(*source->share);
  if (!root) return root.error();
  const auto from_segments = rest_segments(source->rest);
  const auto to_segments = rest_segments(destination->rest);
  if (from_segments.empty() || to_segments.empty()) return core::permission_denied("맨 위 폴더는 옮길 수 없습니다");
  auto from_local = locate(*root, from_segments, from_segments.size(), false);
  if (!from_local) return from_local.error();
  auto to_local = locate(*root, to_segments, to_segments.size(), false);
  if (!to_local) return to_local.error();
  std::optional<fs::path> aside_local;
  if (over == OverExisting::Exchange && !aside.empty()) {
    auto place = resolve_share_path(*this, aside);
    if (!place) return place.error();
    if (place->share != source->share) return core::invalid_input("the aside name lies in another share");
    const auto aside_segments = rest_segments(place->rest);
    auto local = locate(*root, aside_segments, aside_segments.size(), false);
    if (!local) return local.error();
    aside_local = std::move(*local);
  }
  std::vector<fs::path> places = {*from_local, *to_local};
  if (aside_local) places.push_back(*aside_local);
  const platform::PlaceHold hold(std::move(places));
  switch (over) {
    case OverExisting::Refuse:
      return hold.rename(*from_local, *to_local, platform::RenameOver::Refuse);
    case OverExisting::ReplaceFile: {
      // Only a file over a file: rename(2) would also put a folder over an empty folder.
      auto source_status = platform::file_status(*from_local, false);
      if (!source_status) return source_status.error();
      auto target_status = platform::file_status(*to_local, false);
      if (target_status && target_status->is_dir) return core::Error{core::ErrorKind::IsFolder, "the destination is a folder"};
      if (source_status->is_dir) return core::unsupported("a folder over a file");
      return hold.rename(*from_local, *to_local, platform::RenameOver::Replace);
    }
    case OverExisting::Exchange: {
      QM_TRY(hold.rename(*from_local, *to_local, platform::RenameOver::Exchange));
      if (step_hook_) step_hook_(Step::Exchanged);
      // The old item leaves the source's name before the hold does: no change of the program puts
      // anything under that name, or into the old item, while it is still there to be removed.
      if (aside_local) {
        auto hid = hold.rename(*from_local, *aside_local, platform::RenameOver::Refuse);
        if (!hid && hid.error().kind == core::ErrorKind::Unsupported)
          hid = hold.rename(*from_local, *aside_local, platform::RenameOver::Replace);
        if (!hid) {
          (void)hold.rename(*from_local, *to_local, platform::RenameOver::Exchange);
          return hid;
        }
      }
      // Gone within the step; what cannot go is left where it is for the caller.
      (void)hold.remove(aside_local ? *aside_local : *from_local);
      return {};
    }
  }
  return core::unsupported("rename");
}

core::Status ShareStorage::removable(std::string_view path) {
  auto place = place_of(*this, path);
  if (!place) return place.error();
  if (place->share->read_only) return read_only_share();
  if (place->segments.empty()) return core::permission_denied("맨 위 폴더는 지울 수 없습니다");
  auto local = locate(place->root, place->segments, place->segments.size(), false);
  if (!local) return local.error();
  return platform::check_removable(*local);
}

void remove_leftover_temps(const ShareStorage& storage, std::function<void(const std::function<void()>&)> run_as) {
  static std::mutex mu;
  static std::set<std::string>* cleaned = new std::set<std::string>;  // used by detached threads
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mu);
    for (const auto& share : storage.shares())
      if (!share.read_only && cleaned->insert(core::path_utf8(share.folder)).second) folders.push_back(share.folder);
  }
  if (folders.empty()) return;
  (void)core::start_detached([folders = std::move(folders), run_as = std::move(run_as)] {
    run_as([&] {
      for (const auto& folder : folders) (void)platform::remove_unheld_temps(folder);
    });
  });
}

core::Result<PathRelation> ShareStorage::relation(std::string_view a, std::string_view b) {
  auto by_segments = segment_relation(a, b, kNames);
  if (!by_segments) return by_segments.error();
  // The top folder holds everything.
  if (split_storage_path(a, kNames)->empty() || split_storage_path(b, kNames)->empty()) return by_segments;
  fs::path places[2];
  std::optional<platform::FileStatus> status[2];
  const std::string_view paths[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    auto place = place_of(*this, paths[i]);
    if (!place) return place.error();
    auto target = locate(place->root, place->segments, place->segments.size(), true, true);
    if (!target) return target.error();
    places[i] = std::move(*target);
    if (auto s = platform::file_status(places[i], false); s) status[i] = *s;
  }
  const auto same_file = [](const platform::FileStatus& x, const platform::FileStatus& y) {
    return x.device == y.device && x.inode == y.inode;
  };
  if (places[0] == places[1] || (status[0] && status[1] && same_file(*status[0], *status[1]))) return PathRelation::Same;
  if (platform::lies_within(places[0], places[1]) || platform::lies_within(places[1], places[0])) return PathRelation::Nested;
  // A folder reached under two spellings (letter case on a file system that ignores it): compare the
  // folders above each place with the other item.
  for (int i = 0; i < 2; ++i) {
    if (!status[1 - i] || !status[1 - i]->is_dir) continue;
    for (fs::path up = places[i].parent_path(); !up.empty(); up = up.parent_path()) {
      if (auto s = platform::file_status(up, false); s && same_file(*s, *status[1 - i])) return PathRelation::Nested;
      if (up == up.root_path()) break;
    }
  }
  return PathRelation::Apart;
}

}  // namespace drive
