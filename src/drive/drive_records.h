// The cloud drive's records in the settings: storing a signed-in cloud account, the choice of its
// drive letter, the protection of stored secrets, and the Google client secret.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "settings/config.h"

namespace drive {

// What save_cloud_storage stored: the record's name and letter (U+0000: none).
struct SavedStorage {
  std::string name;
  char32_t letter = U'\0';
  bool operator==(const SavedStorage&) const = default;
};

// Adds a cloud storage of `kind` ("google" or "onedrive") for `account` with its already protected
// `secret` to the record, or, when a storage of that kind has that account (ASCII case ignored),
// replaces only its secret.
//
// A new storage is named "Google Drive" or "OneDrive", else (that name taken) "{name} ({account})"
// cleaned and numbered by unique_storage_name. It takes G (google) or O (onedrive) when that letter
// is free, is not the settings' drive_letter and belongs to no storage; else the highest such free
// letter; else none (U+0000).
SavedStorage add_cloud_storage(settings::Config& config, std::string_view kind, std::string_view account,
                               std::string_view secret);

// add_cloud_storage as one load-change-save of the settings file under its lock. Fails when the
// settings could not be saved: success means the record is in the file that load_config reads.
core::Result<SavedStorage> save_cloud_storage(std::string_view kind, std::string_view account, std::string_view secret);

// Letters that free_drive_letters never hands out. Nothing in this program adds any.
struct ReservedDriveLetters {
  std::mutex lock;
  std::set<char32_t> letters;  // guarded by lock
};
ReservedDriveLetters& reserved_drive_letters();

// The letters D to Z, ascending, that no drive uses (platform::logical_drive_mask) and that are not
// reserved.
std::vector<char32_t> free_drive_letters();

// Standard base64 of the bytes protected for the current user (platform::protect_data). A failed
// protection is an error: the plain bytes are never handed out in its place.
core::Result<std::string> protect_secret(std::string_view bytes);
// The secret inside a protect_secret text (UTF-8, invalid sequences replaced by U+FFFD), or the empty
// text when the text is not canonical base64 or does not open for this user.
std::string unprotect_secret(std::string_view text);

// The Google client secret for the sign-in, first hit wins: QUILLVAULT_GOOGLE_CLIENT_SECRET (when
// not blank), the file %ProgramData%\Quillmere\google-desktop-secret (when UTF-8 and not blank),
// then the settings' google_client_secret unprotected. The first two are trimmed; empty when none gives
// one.
std::string find_google_client_secret();

}  // namespace drive
