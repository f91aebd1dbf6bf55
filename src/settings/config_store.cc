#include "settings/config_store.h"

#include <sys/stat.h>

#include <system_error>

#include "core/helpers.h"
#include "core/random.h"
#include "platform/known_folders.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path lock_file_for(const fs::path& config) { return config.string() + ".lock"; }

// The per-user folder and file hold the session token and access keys: owner only.
constexpr unsigned kUserDirMode = 0700;
constexpr unsigned kUserFileMode = 0600;

core::Status write_config(const fs::path& path, const Config& config, unsigned dir_mode, unsigned file_mode) {
  QM_TRY(platform::create_dirs(path.parent_path(), dir_mode));
  auto text = config_to_json(config);
  if (!text) return text.error();
  return platform::write_file_atomic(path, *text, file_mode);
}

// load_config without taking the lock; `locked` tells whether the caller holds it.
Config load_unlocked(bool locked) {
  const fs::path path = config_path();
  auto bytes = platform::read_file(path);
  Config config;
  bool needs_save = false;
  if (!bytes) {
    config = config_defaults();
  } else {
    std::bitset<64> present;
    auto read = read_config_json(*bytes, &present);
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
    if (!locked) {
      // Load again under the lock, so a change saved meanwhile by another process is kept.
      ConfigLock lock;
      return load_unlocked(true);
    }
    save_config_preferring_machine(config);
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

ConfigLock::ConfigLock() : lock_(lock_file_for(config_path())) {}

Config load_config() { return load_unlocked(false); }

core::Status write_config_file(const Config& config) {
  const fs::path path = config_path();
  if (auto machine = machine_config_path(); machine && path == *machine) return write_config(path, config, 0755, 0644);
  return write_config(path, config, kUserDirMode, kUserFileMode);
}

void save_config(const Config& config) { (void)write_config_file(config); }

core::Result<fs::path> save_machine_config(const Config& config) {
  auto path = machine_config_path();
  if (!path) return core::not_found("ProgramData 폴더를 찾을 수 없습니다");
  if (auto s = platform::create_dirs(path->parent_path(), 0755); !s) return s.error();
  auto text = config_to_json(config);
  if (!text) return text.error();
  if (auto s = platform::write_file_atomic(*path, *text, 0644); !s) {
    // The message already starts with the path.
    return s.error();
  }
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

std::uint32_t window_color(const std::string& node_id) {
  ConfigLock lock;
  Config config = load_unlocked(true);
  if (auto it = config.window_colors.find(node_id); it != config.window_colors.end()) return it->second;
  std::vector<std::uint32_t> used;
  for (const auto& [id, color] : config.window_colors) used.push_back(color);
  std::uint32_t color = core::pick_window_color(used, core::random_u32());
  config.window_colors[node_id] = color & 0xFFFFFF;
  save_config_preferring_machine(config);
  return color;
}

void set_window_color(const std::string& node_id, std::uint32_t color) {
  ConfigLock lock;
  Config config = load_unlocked(true);
  config.window_colors[node_id] = color & 0xFFFFFF;
  save_config_preferring_machine(config);
}

}  // namespace settings
