#include "update/install_layout.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <variant>

#include "core/helpers.h"
#include "core/path_text.h"
#include "core/unicode.h"
#include "desktop/autostart.h"
#include "desktop/start_menu.h"
#include "desktop/url_scheme.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "service/installer_services.h"
#include "settings/log.h"
#include "update/bundle.h"
#include "update/installed_state.h"

namespace update {
namespace {

namespace fs = std::filesystem;

std::mutex bundle_mu;
std::optional<fs::path> bundle_cell;  // guarded by bundle_mu

std::atomic<bool> uninstall_version_synced{false};

// The largest DisplayVersion data the query takes, in bytes of UTF-16 with the terminating NUL.
constexpr std::size_t kDisplayVersionBuffer = 256;

std::string display_text(const std::optional<fs::path>& p) { return p ? p->string() : std::string(); }

}  // namespace

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) return false;
  return fs::is_regular_file(p, ec);
}

bool same_path(const fs::path& a, const fs::path& b) { return core::same_path(a, b); }

std::optional<fs::path> running_exe_path() {
  const fs::path& program = platform::program_path();
  if (program.empty()) return std::nullopt;
  return program;
}

std::optional<fs::path> per_user_bundle_dir() {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Quillmere" / "app";
}

bool is_bundle_dir(const fs::path& folder) {
  if (is_plain_file(folder / kInstalledStateFile)) return true;
  if (is_plain_file(folder / kUiProgramName)) return true;
  auto installed = service::installed_exe_path();
  return installed && installed->has_parent_path() && same_path(installed->parent_path(), folder);
}

std::optional<fs::path> managed_install_dir() { return managed_install_dir(platform::program_path()); }

std::optional<fs::path> managed_install_dir(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  fs::path folder = program.parent_path();
  if (!is_bundle_dir(folder)) return std::nullopt;
  return folder;
}

InstallScope install_scope() { return install_scope(platform::program_path()); }

InstallScope install_scope(const fs::path& program) {
  std::string folder = program.has_parent_path() ? program.parent_path().string() : std::string();
  return classify_install_path(folder, display_text(platform::program_files_dir()),
                               display_text(platform::local_app_data_dir()));
}

std::optional<std::string> installed_version(const fs::path& folder) {
  auto state = read_installed_state(folder);
  if (!state) return std::nullopt;
  return state->version;
}

bool is_dev_build_path(const fs::path& program) {
  if (program.empty()) return false;
  std::string text = core::ascii_lower(program.string());
  for (char& c : text)
    if (c == '/') c = '\\';
  return text.find("\\target\\debug\\") != std::string::npos || text.find("\\target\\release\\") != std::string::npos;
}

bool is_dev_build() { return is_dev_build_path(platform::program_path()); }

void set_bundle_dir(const fs::path& folder) {
  std::lock_guard lock(bundle_mu);
  if (!bundle_cell) bundle_cell = folder;
}

std::optional<fs::path> bundle_dir() {
  std::lock_guard lock(bundle_mu);
  return bundle_cell;
}

void sync_uninstall_version() {
  if (uninstall_version_synced.exchange(true)) return;
  correct_uninstall_version(platform::program_path());
}

void correct_uninstall_version(const fs::path& program) {
  using platform::Hive;
  using platform::Registry;
  if (is_dev_build_path(program)) return;
  const Hive hive = install_scope(program) == InstallScope::PerComputer ? Hive::LocalMachine : Hive::CurrentUser;
  auto key = Registry::key_exists(hive, kUninstallKey);
  if (!key || !*key) return;
  auto value = Registry::get(hive, kUninstallKey, "DisplayVersion");
  if (!value || !*value) return;
  auto data = platform::reg_text_data(**value);
  if (!data || core::utf16_length(*data) * 2 > kDisplayVersionBuffer) return;
  std::string old = core::lossy_utf8(*data);
  while (!old.empty() && old.back() == '\0') old.pop_back();
  if (old == core::kProgramVersion) return;
  if (!Registry::set(hive, kUninstallKey, "DisplayVersion", std::string(core::kProgramVersion))) return;
  settings::service_log("[update] 앱 목록(설정 → 앱)의 버전을 " + old + " → " + std::string(core::kProgramVersion) +
                        " 로 맞췄습니다");
}

std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::next_char(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          core::append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

void register_run_and_shortcuts(const fs::path& folder, const LogSink& log) {
  const fs::path program = folder / kProgramFileName;
  if (!is_plain_file(program)) return;
  set_bundle_dir(folder);

  auto shortcuts = desktop::create_start_menu_shortcuts(program);
  const std::string shortcut_text =
      shortcuts ? "Ok(" + quoted_escaped(*shortcuts) + ")" : "Err(" + quoted_escaped(shortcuts.error().message) + ")";

  bool linked = true;
  if (!platform::env_text("QUILLMERE_TEST_NO_REGISTRY")) {
    linked = desktop::register_url_scheme(program).ok();
    // Only an autostart value the user already has follows the program; none is created.
    auto run = platform::Registry::get(platform::Hive::CurrentUser, desktop::kRunKey, desktop::kRunValueName);
    if (run && run->has_value()) (void)desktop::enable_autostart(program);
  }

  log("[update] 이 사용자의 Quillmere를 " + folder.string() + " 의 묶음(Flutter 앱)으로 옮겼습니다 (시작 메뉴: " +
      shortcut_text + ", 링크: " + (linked ? "true" : "false") + ")");
}

}  // namespace update
