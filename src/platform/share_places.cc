#include "platform/share_places.h"

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <map>
#include <mutex>

#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/temp_journal.h"

namespace platform {
namespace fs = std::filesystem;

bool lies_within(const fs::path& path, const fs::path& folder) {
#ifdef _WIN32
  const auto folded = [](const fs::path& x) {
    std::wstring w = x.native();
    for (wchar_t& c : w) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    return w;
  };
  const std::wstring p = folded(path), r = folded(folder);
  constexpr wchar_t kSeparator = L'\\';
#else
  const std::string& p = path.native();
  const std::string& r = folder.native();
  constexpr char kSeparator = '/';
#endif
  if (!p.starts_with(r)) return false;
  return p.size() == r.size() || r.back() == kSeparator || p[r.size()] == kSeparator;
}

namespace {

// The holds of the process: those granted, and those waiting in the order they came.
struct Holds {
  std::mutex mu;
  std::condition_variable freed;
  std::uint64_t next_ticket = 0;                                  // guarded by mu
  std::map<std::uint64_t, const std::vector<fs::path>*> held;     // guarded by mu
  std::map<std::uint64_t, const std::vector<fs::path>*> waiting;  // guarded by mu
};

Holds& holds() {
  static Holds* h = new Holds;  // used by detached connection threads until the process ends
  return *h;
}

bool overlap(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (lies_within(x, y) || lies_within(y, x)) return true;
  return false;
}

// This run's items under temporary names, each with the folder it lies in: the folder it was made
// or renamed into, wherever that is now.
struct Live {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Folder>, std::less<>> folders;  // guarded by mu
};

Live& live() {
  static Live* l = new Live;  // used by detached connection threads until the process ends
  return *l;
}

std::shared_ptr<const Folder> live_folder(std::string_view name) {
  Live& l = live();
  std::lock_guard lock(l.mu);
  const auto found = l.folders.find(name);
  return found == l.folders.end() ? nullptr : found->second;
}

void set_live(const std::string& name, std::shared_ptr<const Folder> folder) {
  Live& l = live();
  std::lock_guard lock(l.mu);
  l.folders[name] = std::move(folder);
}

void drop_live(std::string_view name) {
  Live& l = live();
  std::lock_guard lock(l.mu);
  if (const auto found = l.folders.find(name); found != l.folders.end()) l.folders.erase(found);
}

bool is_temp(std::string_view name) { return is_replacement_temp_name(name); }

// One entry of a folder, as a change reaches it.
struct Entry {
  std::shared_ptr<const Folder> folder;
  std::string name;
  bool live = false;  // this run's temporary item, reached through its own folder
};

// The entry at `path`: a live temporary item's through its folder, any other through the folder
// at the path's parent (the same one as `beside`'s when they share it).
core::Result<Entry> entry_at(const fs::path& path, const Entry* beside = nullptr) {
  std::string name = core::path_utf8(path.filename());
  if (is_temp(name))
    if (auto folder = live_folder(name)) return Entry{std::move(folder), std::move(name), true};
  if (beside && !beside->live && beside->folder->opened_at() == path.parent_path())
    return Entry{beside->folder, std::move(name), false};
  auto folder = Folder::open(path.parent_path());
  if (!folder) return folder.error();
  return Entry{std::make_shared<const Folder>(std::move(*folder)), std::move(name), false};
}

// The journal's part in making an item under a temporary name (nothing for a final one): the item
// about to be made is recorded first, and its identity as soon as it is made.
class Making {
 public:
  Making(const Entry& entry) : name_(entry.name) {
    if (!is_temp(name_)) return;
    since_ = item_time_now();
    if (auto volume = entry.folder->volume()) {
      about_ = ItemIdentity{*volume, 0, since_};
      record_temp(name_, *about_);
    }
  }
  ~Making() {
    if (about_) forget_temp(name_, *about_);
  }
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

  // The item made under the name: recorded when it is as new as the making (an older item put
  // there in between is not the one made). Where the file system keeps no birth time, nothing is.
  void made(const core::Result<ItemIdentity>& identity) {
    if (!is_temp(name_) || made_) return;
    made_ = true;
    if (identity && identity->born >= since_) record_temp(name_, *identity);
  }
  bool was_made() const { return made_; }

 private:
  std::string name_;
  std::int64_t since_ = 0;
  std::optional<ItemIdentity> about_;
  bool made_ = false;
};

// Removes the entry; the records of a temporary name go once its item is gone. A path that finds
// nothing says nothing of an item that may have moved along with its folder: only a live item's
// own folder does.
core::Status remove_entry(const Entry& entry) {
  auto removed = entry.folder->remove(entry.name);
  if (!is_temp(entry.name)) return removed;
  if (removed || (entry.live && removed.error().kind == core::ErrorKind::NotFound)) forget_temp(entry.name);
  drop_live(entry.name);
  return removed;
}

// A rename (or an exchange) with the journal in step, see the header.
core::Status rename_entry(const Entry& from, const Entry& to, RenameOver over) {
  const bool from_temp = is_temp(from.name), to_temp = is_temp(to.name);
  const auto rename = [&] { return from.folder->rename(from.name, *to.folder, to.name, over); };
  if (!from_temp && !to_temp) return rename();
  const bool exchange = over == RenameOver::Exchange;
  const auto moving = from.folder->identity(from.name);
  const auto there = exchange ? to.folder->identity(to.name) : core::Result<ItemIdentity>(core::not_found(""));
  // The records this rename adds, dropped again when it fails.
  const bool record_moving = to_temp && moving && !is_recorded_temp(to.name, *moving);
  const bool record_there = exchange && from_temp && there && !is_recorded_temp(from.name, *there);
  if (record_moving) record_temp(to.name, *moving);
  if (record_there) record_temp(from.name, *there);
  auto renamed = rename();
  if (!renamed) {
    if (record_moving) forget_temp(to.name, *moving);
    if (record_there) forget_temp(from.name, *there);
    return renamed;
  }
  if (to_temp) set_live(to.name, to.folder);
  if (from_temp && exchange) set_live(from.name, from.folder);
  if (from_temp && !exchange) drop_live(from.name);
  if (from_temp && moving) {
    if (!to_temp) to.folder->sync();
    forget_temp(from.name, *moving);
  }
  if (exchange && to_temp && there) {
    if (!from_temp) from.folder->sync();
    forget_temp(to.name, *there);
  }
  return renamed;
}

}  // namespace

PlaceHold::PlaceHold(std::vector<fs::path> places) : places_(std::move(places)) {
  Holds& h = holds();
  std::unique_lock lock(h.mu);
  ticket_ = h.next_ticket++;
  h.waiting.emplace(ticket_, &places_);
  h.freed.wait(lock, [&] {
    for (const auto& [ticket, places] : h.held)
      if (overlap(*places, places_)) return false;
    for (const auto& [ticket, places] : h.waiting) {
      if (ticket >= ticket_) break;
      if (overlap(*places, places_)) return false;
    }
    return true;
  });
  h.waiting.erase(ticket_);
  h.held.emplace(ticket_, &places_);
}

PlaceHold::~PlaceHold() {
  Holds& h = holds();
  {
    std::lock_guard lock(h.mu);
    h.held.erase(ticket_);
  }
  h.freed.notify_all();
}

std::size_t PlaceHold::waiting() {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  return h.waiting.size();
}

bool PlaceHold::covers(const fs::path& path) const {
  return std::any_of(places_.begin(), places_.end(), [&](const fs::path& place) { return lies_within(path, place); });
}

namespace {

// The entry at a place that `hold` covers.
core::Result<Entry> held_entry(const PlaceHold& hold, const fs::path& path, const Entry* beside = nullptr) {
  if (!hold.covers(path)) return core::invalid_input(core::path_utf8(path) + ": a change of a place not held");
  return entry_at(path, beside);
}

}  // namespace

core::Status PlaceHold::make_folder(const fs::path& path) const {
  auto entry = held_entry(*this, path);
  if (!entry) return entry.error();
  Making making(*entry);
  QM_TRY(entry->folder->make_folder(entry->name));
  making.made(entry->folder->identity(entry->name));
  if (is_temp(entry->name)) set_live(entry->name, entry->folder);
  return {};
}

core::Status PlaceHold::remove(const fs::path& path) const {
  auto entry = held_entry(*this, path);
  if (!entry) return entry.error();
  return remove_entry(*entry);
}

core::Status PlaceHold::rename(const fs::path& from, const fs::path& to, RenameOver over) const {
  auto source = held_entry(*this, from);
  if (!source) return source.error();
  auto destination = held_entry(*this, to, &*source);
  if (!destination) return destination.error();
  return rename_entry(*source, *destination, over);
}

core::Status PlaceHold::copy(const fs::path& from, const fs::path& to) const {
  auto entry = held_entry(*this, to);
  if (!entry) return entry.error();
  Making making(*entry);
  auto copied = copy_tree(from, *entry->folder, entry->name, [&](int fd) { making.made(descriptor_identity(fd)); });
  if (!copied) {
    const bool nothing_made = !entry->folder->status(entry->name);
    if (copied.error().kind != core::ErrorKind::Unsupported || !nothing_made) (void)remove_entry(*entry);
    return copied;
  }
  // A link has no descriptor to hear of: recorded by its name, when it is as new as the copy.
  making.made(entry->folder->identity(entry->name));
  if (is_temp(entry->name)) set_live(entry->name, entry->folder);
  return {};
}

core::Result<TempFile> TempFile::begin(const fs::path& target) {
  const PlaceHold hold({target});
  auto entry = entry_at(target.parent_path() / new_replacement_temp_name());
  if (!entry) return entry.error();
  std::optional<FileStatus> like;
  if (auto status = file_status(target, false); status && status->is_regular) like = *status;
  // Made without a name where it can be, recorded, then named: a run killed before the name leaves
  // nothing. Else the journal first records the file about to be made.
  auto fd = entry->folder->make_unnamed_file(like);
  if (fd) {
    const auto identity = descriptor_identity(fd->get());
    if (identity) record_temp(entry->name, *identity);
    if (auto named = entry->folder->name_file(fd->get(), entry->name); !named) {
      if (identity) forget_temp(entry->name, *identity);
      fd = core::unsupported("no name for a file made without one");  // made by its name then
    }
  }
  if (!fd && fd.error().kind != core::ErrorKind::Unsupported) return fd.error();
  if (!fd) {
    Making making(*entry);
    fd = entry->folder->make_file(entry->name, like);
    if (!fd) return fd.error();
    making.made(descriptor_identity(fd->get()));
  }
  set_live(entry->name, entry->folder);
  return TempFile(std::move(entry->folder), std::move(entry->name), target, std::move(*fd));
}

core::Status TempFile::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

void TempFile::discard() {
  fd_.reset();
  if (std::exchange(left_, true) || !folder_) return;
  (void)remove_entry(Entry{folder_, name_, true});
}

core::Status TempFile::close() {
  QM_TRY(sync_file(fd_.get()));
  fd_.reset();
  return {};
}

core::Status TempFile::commit(const PlaceHold& hold) {
  core::Status done = close();
  if (done) {
    if (auto to = held_entry(hold, target_)) done = rename_entry(Entry{folder_, name_, true}, *to, RenameOver::ReplaceKeepingAccess);
    else done = to.error();
  }
  if (done) left_ = true;
  discard();
  return done;
}

core::Result<bool> TempFile::commit_if(const PlaceHold& hold, const TargetCheck& unchanged) {
  const auto fail = [&](core::Error error) -> core::Result<bool> {
    discard();
    return error;
  };
  if (auto closed = close(); !closed) return fail(closed.error());
  auto target = held_entry(hold, target_);
  if (!target) return fail(target.error());
  const Entry mine{folder_, name_, true};
  const Entry& to = *target;
  std::optional<FileStatus> before;
  if (auto status = to.folder->status(to.name)) before = *status;
  else if (status.error().kind != core::ErrorKind::NotFound) return fail(status.error());
  if (!unchanged(before)) {
    discard();
    return false;
  }
  auto renamed = rename_entry(mine, to, before ? RenameOver::Exchange : RenameOver::Refuse);
  if (renamed && before) {
    // The old item now has the temporary name: it must be the one the check saw.
    std::optional<FileStatus> taken;
    if (auto status = folder_->status(name_)) taken = *status;
    if (!unchanged(taken)) {
      if (auto back = rename_entry(mine, to, RenameOver::Exchange); !back) {
        // Both stay: the other writer's file under the temporary name is never thrown away, not
        // by a clean-up either.
        forget_temp(name_);
        drop_live(name_);
        left_ = true;
        return back.error();
      }
      discard();
      return false;
    }
  } else if (!renamed && !before && renamed.error().kind == core::ErrorKind::AlreadyExists) {
    discard();
    return false;  // made meanwhile
  } else if (!renamed && renamed.error().kind == core::ErrorKind::Unsupported) {
    renamed = rename_entry(mine, to, RenameOver::ReplaceKeepingAccess);
    if (renamed) left_ = true;
  }
  if (!renamed) return fail(renamed.error());
  if (!before) left_ = true;
  discard();  // the old item, where it was traded for the new one
  return true;
}

Leftover leftover_of(std::string_view name, const ItemIdentity& identity) {
  const auto records = recorded_temps(name);
  if (std::find(records.begin(), records.end(), identity) != records.end()) return Leftover::Remove;
  for (const auto& record : records)
    if (record.file == 0 && record.volume == identity.volume && record.born <= identity.born) return Leftover::RemoveIfEmpty;
  return Leftover::Keep;
}

}  // namespace platform
