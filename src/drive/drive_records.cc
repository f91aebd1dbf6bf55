#include "drive/drive_records.h"

#include <algorithm>

#include "core/base64.h"
#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/data_protection.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/logical_drives.h"
#include "settings/config_store.h"
#include "settings/shares.h"

namespace drive {
namespace {

// The client secret file is a line of text; anything larger is not one.
constexpr std::uint64_t kSecretFileCap = 64 * 1024;

char32_t choose_letter(const settings::Config& config, char32_t preferred) {
  const std::vector<char32_t> free = free_drive_letters();
  const auto usable = [&](char32_t letter) {
    if (letter == config.drive_letter) return false;
    return std::none_of(config.drive_storages.begin(), config.drive_storages.end(),
                        [&](const settings::StorageConf& s) { return s.letter == letter; });
  };
  if (std::find(free.begin(), free.end(), preferred) != free.end() && usable(preferred)) return preferred;
  for (auto it = free.rbegin(); it != free.rend(); ++it)
    if (usable(*it)) return *it;
  return U'\0';
}

// The trimmed text when it is not blank.
std::optional<std::string> non_blank(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

SavedStorage add_cloud_storage(settings::Config& config, std::string_view kind, std::string_view account,
                               std::string_view secret) {
  for (auto& storage : config.drive_storages) {
    if (storage.kind == kind && core::ascii_iequals(storage.path, account)) {
      storage.secret = std::string(secret);
      return SavedStorage{storage.name, storage.letter};
    }
  }
  const bool google = kind == "google";
  const std::string base = google ? "Google Drive" : "OneDrive";
  std::vector<std::string> taken;
  for (const auto& storage : config.drive_storages) taken.push_back(storage.name);
  const bool base_taken =
      std::any_of(taken.begin(), taken.end(), [&](const std::string& name) { return core::ascii_iequals(name, base); });
  settings::StorageConf record;
  record.id = core::random_id(10);
  record.name = base_taken ? settings::unique_storage_name(base + " (" + std::string(account) + ")", taken) : base;
  record.kind = std::string(kind);
  record.path = std::string(account);
  record.user = std::string(account);
  record.secret = std::string(secret);
  record.letter = choose_letter(config, google ? U'G' : U'O');
  record.in_quillvault = true;
  record.provider = google ? "google-drive" : "onedrive";
  config.drive_storages.push_back(record);
  return SavedStorage{record.name, record.letter};
}

core::Result<SavedStorage> save_cloud_storage(std::string_view kind, std::string_view account, std::string_view secret) {
  SavedStorage saved;
  QM_TRY(settings::update_config([&](settings::Config& config) {
    saved = add_cloud_storage(config, kind, account, secret);
    return core::Status();
  }));
  return saved;
}

ReservedDriveLetters& reserved_drive_letters() {
  static ReservedDriveLetters reserved;
  return reserved;
}

std::vector<char32_t> free_drive_letters() {
  const std::uint32_t in_use = platform::logical_drive_mask();
  ReservedDriveLetters& reserved = reserved_drive_letters();
  std::lock_guard guard(reserved.lock);
  std::vector<char32_t> free;
  for (char32_t letter = U'D'; letter <= U'Z'; ++letter)
    if (!(in_use & (1u << (letter - U'A'))) && !reserved.letters.contains(letter)) free.push_back(letter);
  return free;
}

core::Result<std::string> protect_secret(std::string_view bytes) {
  auto blob = platform::protect_data(bytes);
  if (!blob) return blob.error();
  return core::base64_encode(*blob);
}

std::string unprotect_secret(std::string_view text) {
  auto blob = core::base64_decode(text);
  if (!blob) return {};
  auto plain = platform::unprotect_data(*blob);
  if (!plain) return {};
  return core::lossy_utf8(*plain);
}

std::string find_google_client_secret() {
  if (auto value = platform::env_text("QUILLVAULT_GOOGLE_CLIENT_SECRET"))
    if (auto secret = non_blank(*value)) return *secret;
  if (auto dir = platform::program_data_dir()) {
    platform::ReadOptions options;
    options.max_bytes = kSecretFileCap;
    auto text = platform::read_file(*dir / "Quillmere" / "google-desktop-secret", options);
    if (text && core::is_valid_utf8(*text))
      if (auto secret = non_blank(*text)) return *secret;
  }
  return unprotect_secret(settings::load_config().google_client_secret);
}

}  // namespace drive
