#include "settings/config_store.h"

#include <cstdio>
#include <optional>
#include <system_error>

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
  Refused,  // another holder kept it for the whole wait: no repair is saved
};

Config load_with(LoadLock lock_state) {
  const fs::path path = config_path();
  auto bytes = read_settings_file(path);
  if (bytes && is_machine_path(path) && platform::process_is_privileged() && linked_elsewhere(path)) {
    if (lock_state == LoadLock::Take) {
      ConfigLock lock;
      return load_config(lock);
    }
    if (lock_state == LoadLock::Held) unlink_elsewhere(path, *bytes);
  }
  Config config;
  bool needs_save = false;
  if (!bytes) {
    if (bytes.error().kind != core::ErrorKind::NotFound)
      service_log("[app] 설정 파일을 읽을 수 없어 기본값을 씁니다: " + bytes.error().message);
    config = config_defaults();
  } else {
    std::bitset<64> present;
    auto read = read_config_json(*bytes, &present);
    // A member's save rewrites the shared file in place (see write_config): what does not read may
    // be a save in progress, so it is read again once the saver is done.
    if (!read && lock_state == LoadLock::Take && is_machine_path(path)) {
      ConfigLock lock;
      return load_config(lock);
    }
    if (read) {
      config = std::move(*read);
      // A file without its identity would give this computer a new one at every load.
      needs_save = !present[kPeerIdField] || !present[kDeviceIdField] || !present[kOwnerKeyField];
    } else {
      config = config_defaults();
    }
  }
  config.server_url = core::default_server_url(config.server_url);
  if (!config.host_choice_made) config.host_enabled = true;
  if (config.owner_key.size() < 32) {
    config.owner_key = core::random_id(32);
    needs_save = true;
  }
  if (needs_save && bytes.ok()) {
    // A load never fails: when the lock cannot be had, the repair waits for a later load.
    if (lock_state == LoadLock::Take) {
      // Load again under the lock, so a change saved meanwhile by another process is kept.
      ConfigLock lock;
      return load_config(lock);
    }
    if (lock_state == LoadLock::Held) save_config_preferring_machine(config);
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
platform::FileLock open_config_lock(bool machine_wide) {
  const fs::path path = machine_wide ? machine_config_path().value_or(config_path()) : config_path();
  const bool machine = is_machine_path(path);
  (void)platform::create_dirs(path.parent_path(), machine ? kMachineDirMode : kUserDirMode);
  const FileRights rights = machine ? machine_file_rights(path.parent_path()) : FileRights{};
  return platform::FileLock(lock_file_for(path), rights.mode, platform::kLockWait, rights.group);
}

}  // namespace

ConfigLock::ConfigLock() : lock_(open_config_lock(false)) {}
ConfigLock::ConfigLock(MachineWide) : lock_(open_config_lock(true)) {}

core::Status ConfigLock::check() const {
  if (lock_.timed_out()) return core::io_error("설정 파일을 다른 프로그램이 잠그고 있어 저장하지 못했습니다");
  return {};
}

Config load_config() { return load_with(LoadLock::Take); }
Config load_config(const ConfigLock& held) { return load_with(held.timed_out() ? LoadLock::Refused : LoadLock::Held); }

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
