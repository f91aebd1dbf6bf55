#include "settings/config_store.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "core/helpers.h"
#include "core/random.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/fs_identity.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "platform/local_groups.h"
#include "settings/log.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path lock_file_for(fs::path config) { return config += ".lock"; }
fs::path service_lock_file_for(fs::path config) { return config += ".service-lock"; }

// The per-user folder and file hold the session token and access keys: owner only.
constexpr unsigned kUserDirMode = 0700;
constexpr unsigned kUserFileMode = 0600;
constexpr unsigned kMachineDirMode = 0755;

// The machine-wide file holds them too. In a data folder that the install gave to the access group
// it is 0660 in that group, so that the group's windows share it; anywhere else only its owner
// (root) reads it. The rights of a file found in its place are never taken over: the folder is
// writable by the group, and whoever planted that file chose them.
struct FileRights {
  unsigned mode = kUserFileMode;
  std::optional<unsigned> group;
};

FileRights machine_file_rights(const fs::path& folder) {
  const auto group = platform::local_group_id(platform::kAccessGroup);
  const auto st = platform::file_status(folder, true);
  if (group && st && st->is_dir && st->group == *group) return {0660, group};
  return {0600, std::nullopt};
}

bool is_machine_path(const fs::path& path) {
  auto machine = machine_config_path();
  return machine && path == *machine;
}

// The settings file's bytes. The machine-wide folder is writable by the access group, and root
// reads it: a link planted there is refused, never followed.
core::Result<std::string> read_settings_file(const fs::path& path) {
  platform::ReadOptions options;
  options.follow_link = !is_machine_path(path);
  return platform::read_file(path, options);
}

// Why the file at `path` could not be used as settings; nothing when it is absent or fine.
std::optional<std::string> unreadable_reason(const fs::path& path) {
  auto bytes = read_settings_file(path);
  if (!bytes) {
    if (bytes.error().kind == core::ErrorKind::NotFound) return std::nullopt;
    return bytes.error().message;
  }
  if (auto read = read_config_json(*bytes); !read) return read.error().message;
  return std::nullopt;
}

// A file the reader refuses still holds what the user wrote: before it is replaced, it is moved
// aside to config.json.bad (one copy; a later bad file replaces it).
void keep_unreadable_file(const fs::path& path) {
  auto reason = unreadable_reason(path);
  if (!reason) return;
  fs::path bad = path;
  bad += ".bad";
  if (!platform::rename_replacing(path, bad)) return;
  service_log("[app] 읽을 수 없는 설정 파일을 " + bad.filename().string() + " 로 옮겼습니다: " + *reason);
}

core::Status write_config(const fs::path& path, const Config& config, bool machine) {
  QM_TRY(platform::create_dirs(path.parent_path(), machine ? kMachineDirMode : kUserDirMode));
  auto text = config_to_json(config);
  if (!text) return text.error();
  keep_unreadable_file(path);
  // Whatever file was there, the saved one ends with the rights of its place.
  if (machine) {
    const FileRights rights = machine_file_rights(path.parent_path());
    auto written = platform::write_file_atomic(path, *text, rights.mode, platform::ReplacedMode::Given, rights.group);
    // In the data folder an install shares with the access group (sticky, as /tmp), a member may
    // not replace a file another account wrote, but may write its content as the group's right
    // lets it. Writers hold the settings lock; a reader that meets a half-written file reads again
    // under it.
    if (!written && written.error().kind == core::ErrorKind::PermissionDenied && is_file(path))
      return platform::overwrite_in_place(path, *text);
    return written;
  }
  return platform::write_file_atomic(path, *text, kUserFileMode);
}

// Whether the machine-wide file has another name too: a member of the access group may hard-link
// it (the group may write it) from a place of its own. Such a link would receive every later save
// made in place, and members' saves refuse a file of several links.
bool linked_elsewhere(const fs::path& path) {
  const auto st = platform::file_status(path, false);
  return st && st->is_regular && st->links > 1;
}

// The privileged side gives the machine-wide file a name of its own again: the same bytes go to a
// new file renamed over the name, and the other name keeps the old file, which no later save
// reaches.
void unlink_elsewhere(const fs::path& path, std::string_view bytes) {
  const FileRights rights = machine_file_rights(path.parent_path());
  if (platform::write_file_atomic(path, bytes, rights.mode, platform::ReplacedMode::Given, rights.group))
    service_log("[app] 다른 이름으로도 연결된 컴퓨터 설정 파일을 새 파일로 바꿨습니다: " + core::path_utf8(path));
}

// What a load may do about the settings lock before it saves a repair.
enum class LoadLock {
  Take,     // take it first
  Held,     // the caller holds it (or goes on without one, the lock file being out of reach)
  Unheld,   // the privileged side's short wait ran out: only repairs of a file that read well
  Refused,  // another holder kept it for the whole wait: no repair is saved
};

// How long the privileged side (the node service, the screen helper, the host network as root)
// waits for the machine-wide file's shared lock before it goes on without it, to read, repair or
// save. Members of the access group may take that lock and keep it: the privileged side must never
// wait on them for long. Long enough for an honest holder to write and sync one small file. While
// a holder keeps the lock no one else who respects it saves, and the privileged side replaces the
// file whole in one rename with what it read, so going on without the lock can at worst lose that
// holder's own change. The privileged processes keep each other out with a lock of their own.
constexpr std::chrono::milliseconds kPrivilegedWait{250};

// A member's save rewrites the shared file in place (see write_config): the privileged side, which
// waits on no member's lock, reads a text caught halfway again a few times, a little later each.
constexpr int kPrivilegedRereads = 3;
constexpr std::chrono::milliseconds kFirstRereadPause{1};

// The settings file as read: its bytes, and the record when they read as settings.
struct FileRead {
  core::Result<std::string> bytes;
  std::optional<Config> config;
  std::bitset<64> present;
};

FileRead read_settings(const fs::path& path) {
  FileRead file{read_settings_file(path), std::nullopt, {}};
  if (file.bytes) {
    if (auto read = read_config_json(*file.bytes, &file.present)) file.config = std::move(*read);
  }
  return file;
}

Config load_with(LoadLock lock_state, bool create);

// What a load under `lock` may repair.
LoadLock state_under(const ConfigLock& lock) {
  if (lock.timed_out()) return LoadLock::Refused;
  return lock.passed_over() ? LoadLock::Unheld : LoadLock::Held;
}

// The same load again, under the lock of the file in use.
Config load_locked(bool create) {
  ConfigLock lock;
  return load_with(state_under(lock), create);
}

// `create`: a missing file, or one that does not read as settings, is replaced by a complete
// record (the load-or-create of a caller that is about to use the identity).
Config load_with(LoadLock lock_state, bool create) {
  const fs::path path = config_path();
  const bool machine = is_machine_path(path);
  const bool privileged = machine && platform::process_is_privileged();
  FileRead file = read_settings(path);
  if (file.bytes && !file.config && machine && lock_state == LoadLock::Take) {
    if (!privileged) return load_locked(create);  // read again once the saver is done
    auto pause = kFirstRereadPause;
    for (int i = 0; i < kPrivilegedRereads && file.bytes && !file.config; ++i, pause *= 2) {
      std::this_thread::sleep_for(pause);
      file = read_settings(path);
    }
  }
  // A member of the access group may hard-link the machine-wide file from a place of its own.
  const bool linked = privileged && file.bytes && linked_elsewhere(path);
  Config config;
  bool needs_save = false;
  if (!file.bytes && file.bytes.error().kind != core::ErrorKind::NotFound)
    service_log("[app] 설정 파일을 읽을 수 없어 기본값을 씁니다: " + file.bytes.error().message);
  if (file.config) {
    config = std::move(*file.config);
    // A file without its identity would give this computer a new one at every load.
    needs_save = !file.present[kPeerIdField] || !file.present[kDeviceIdField] || !file.present[kOwnerKeyField];
  } else {
    config = config_defaults();
  }
  config.server_url = core::default_server_url(config.server_url);
  if (!config.host_choice_made) config.host_enabled = true;
  if (config.owner_key.size() < 32) {
    config.owner_key = core::random_id(32);
    needs_save = true;
  }
  needs_save = needs_save && file.config.has_value();
  // No file, or one that does not read: the fresh identity is the one saved. A file that cannot be
  // read for another reason (no right, a link refused) is nobody's to replace here.
  const bool absent = !file.bytes && file.bytes.error().kind == core::ErrorKind::NotFound;
  const bool fresh = create && (absent || (file.bytes && !file.config));
  if (!needs_save && !fresh && !linked) return config;
  switch (lock_state) {
    case LoadLock::Take:
      // A load never fails: when the lock cannot be had, the repair waits for a later load. Under
      // the lock the file is read again, so that a change saved meanwhile is kept.
      return load_locked(create);
    case LoadLock::Held:
      if (needs_save || fresh) save_config_preferring_machine(config);  // a new file: also unlinks
      else unlink_elsewhere(path, *file.bytes);
      return config;
    case LoadLock::Unheld:
      // Without the lock, what did not read may be a member's save in progress: left alone.
      if (needs_save) save_config_preferring_machine(config);
      else if (linked) unlink_elsewhere(path, *file.bytes);
      return config;
    case LoadLock::Refused:
      return config;
  }
  return config;
}

}  // namespace

std::optional<fs::path> machine_config_path() {
  auto dir = platform::program_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "Quillmere" / "config.json";
}

fs::path config_path() {
  if (auto machine = machine_config_path(); machine && is_file(*machine)) return *machine;
  auto base = platform::app_data_dir().value_or(fs::path("."));
  return base / "Quillmere" / "config.json";
}

namespace {

// The lock file lives beside the file in use, in a folder made first, with the file's rights: only
// those who may change the settings may hold their lock.
fs::path locked_path(bool machine_wide) { return machine_wide ? machine_config_path().value_or(config_path()) : config_path(); }

bool privileged_on(const fs::path& path) { return is_machine_path(path) && platform::process_is_privileged(); }

platform::FileLock open_config_lock(const fs::path& path, std::chrono::milliseconds wait) {
  const bool machine = is_machine_path(path);
  (void)platform::create_dirs(path.parent_path(), machine ? kMachineDirMode : kUserDirMode);
  const FileRights rights = machine ? machine_file_rights(path.parent_path()) : FileRights{};
  return platform::FileLock(lock_file_for(path), rights.mode, wait, rights.group);
}

// The privileged processes' own lock on the machine-wide file, beside it: a file only the serving
// account may open (whatever was planted under its name, a file, a folder, a link or a FIFO, is put
// out of the way, and the log says so), so no member of the access group can hold it or keep it
// from being held. Waited for as long as any lock: only the privileged side's own processes take it.
std::optional<platform::FileLock> open_service_lock(const fs::path& path) {
  if (!privileged_on(path)) return std::nullopt;
  (void)platform::create_dirs(path.parent_path(), kMachineDirMode);
  return std::optional<platform::FileLock>(std::in_place, service_lock_file_for(path), 0600, platform::kLockWait);
}

}  // namespace

ConfigLock::ConfigLock() : ConfigLock(locked_path(false)) {}
ConfigLock::ConfigLock(MachineWide) : ConfigLock(locked_path(true)) {}

ConfigLock::ConfigLock(const fs::path& path)
    : service_lock_(open_service_lock(path)),
      lock_(open_config_lock(path, service_lock_ ? kPrivilegedWait : platform::kLockWait)) {
  if (service_lock_ && service_lock_->displaced()) {
    service_log("[app] 서비스 설정 잠금(" + service_lock_file_for(path).filename().string() + ") 자리에 " +
                displaced_item_text(*service_lock_->displaced()) + " 이 계정의 잠금 파일을 만들었습니다");
  }
  if (service_lock_ && lock_.timed_out()) {
    passed_over_ = true;
    service_log("[app] 다른 계정의 프로그램이 설정 잠금(" + lock_file_for(path).filename().string() +
                ")을 놓지 않아 기다리지 않고 설정을 읽고 씁니다");
  }
}

bool ConfigLock::timed_out() const { return service_lock_ ? service_lock_->timed_out() : lock_.timed_out(); }

core::Status ConfigLock::check() const {
  if (timed_out()) return core::io_error("설정 파일을 다른 프로그램이 잠그고 있어 저장하지 못했습니다");
  return {};
}

Config load_config() { return load_with(LoadLock::Take, false); }
Config load_config(const ConfigLock& held) { return load_with(state_under(held), false); }
Config load_or_create_config() { return load_with(LoadLock::Take, true); }

core::Status write_config_file(const Config& config) {
  const fs::path path = config_path();
  return write_config(path, config, is_machine_path(path));
}

void save_config(const Config& config) { (void)write_config_file(config); }

core::Result<fs::path> save_machine_config(const Config& config) {
  auto path = machine_config_path();
  if (!path) return core::not_found("ProgramData 폴더를 찾을 수 없습니다");
  // Its messages: the system's text for the folder and the record, the path first for the file.
  QM_TRY(write_config(*path, config, true));
  return *path;
}

std::optional<std::string> save_machine_config_if_present(const Config& config) {
  auto path = machine_config_path();
  if (!path || !is_file(*path)) return std::string("not per-computer");
  auto r = save_machine_config(config);
  if (!r) return r.error().message;
  return std::nullopt;
}

void save_config_preferring_machine(const Config& config) { (void)save_config_preferring_machine_checked(config); }

core::Status save_config_preferring_machine_checked(const Config& config) {
  if (!save_machine_config_if_present(config)) return {};
  return write_config_file(config);
}

core::Status update_config(const std::function<core::Status(Config&)>& change) {
  ConfigLock lock;
  Config config = load_config(lock);
  QM_TRY(change(config));
  QM_TRY(lock.check());
  return save_config_preferring_machine_checked(config);
}

std::uint32_t window_color(const std::string& node_id) {
  ConfigLock lock;
  Config config = load_config(lock);
  if (auto it = config.window_colors.find(node_id); it != config.window_colors.end()) return it->second;
  std::vector<std::uint32_t> used;
  for (const auto& [id, color] : config.window_colors) used.push_back(color);
  std::uint32_t color = core::pick_window_color(used, core::random_u32());
  config.window_colors[node_id] = color & 0xFFFFFF;
  if (lock.check()) save_config_preferring_machine(config);
  return color;
}

void set_window_color(const std::string& node_id, std::uint32_t color) {
  (void)update_config([&](Config& config) {
    config.window_colors[node_id] = color & 0xFFFFFF;
    return core::Status();
  });
}

}  // namespace settings
