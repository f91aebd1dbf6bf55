#include "host/settings_snapshot.h"

#include <optional>
#include <tuple>

#include "core/thread_start.h"
#include "platform/local_files.h"
#include "settings/config_store.h"

namespace host {

// What tells that the settings file changed: where it is, and its identity, size and time.
struct SettingsSnapshot::Stamp {
  std::filesystem::path path;
  std::optional<platform::FileStatus> status;
  bool operator==(const Stamp& other) const {
    auto fields = [](const std::optional<platform::FileStatus>& s) {
      return s ? std::make_tuple(s->device, s->inode, s->size, s->modified_ns, s->links)
               : std::make_tuple(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{0}, std::int64_t{0}, std::uint64_t{0});
    };
    return path == other.path && status.has_value() == other.status.has_value() && fields(status) == fields(other.status);
  }
};

namespace {

SettingsSnapshot::Stamp settings_stamp() {
  SettingsSnapshot::Stamp stamp{settings::config_path(), std::nullopt};
  if (auto status = platform::file_status(stamp.path, true)) stamp.status = *status;
  return stamp;
}

}  // namespace

core::Result<std::unique_ptr<SettingsSnapshot>> SettingsSnapshot::start(Loader load, std::chrono::milliseconds check) {
  std::unique_ptr<SettingsSnapshot> snapshot(new SettingsSnapshot(std::move(load), check));
  SettingsSnapshot* self = snapshot.get();
  // The stamp is taken before the load, so a save made meanwhile is loaded at the first look.
  Stamp stamp = settings_stamp();
  self->value_ = std::make_shared<const settings::Config>(self->load_());
  auto thread = core::start_thread([self, stamp = std::move(stamp)]() mutable { self->run(std::move(stamp)); });
  QM_TRY(thread);
  self->thread_ = std::move(*thread);
  return snapshot;
}

SettingsSnapshot::~SettingsSnapshot() { stop(); }

std::shared_ptr<const settings::Config> SettingsSnapshot::current() const {
  std::lock_guard lock(mu_);
  return value_;
}

void SettingsSnapshot::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SettingsSnapshot::run(Stamp loaded) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, check_, [this] { return stopping_; })) return;
    }
    Stamp now = settings_stamp();
    if (now == loaded) continue;
    // The stamp is taken before the load, so a change made during the load is loaded next time.
    auto value = std::make_shared<const settings::Config>(load_());
    loaded = std::move(now);
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }  // the old settings go after the lock, with `value`
  }
}

}  // namespace host
