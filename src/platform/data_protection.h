// Protection of small secrets (refresh tokens, client secrets) for the current user, where Windows
// has CryptProtectData: a blob that only this user can open on this computer.
//
// Each user has a random 32-byte key in a file of its own (0600, in a 0700 folder) under the
// user's local data folder (%LOCALAPPDATA%\Quillmere\data-protection\user.key, by default
// ~/.local/share/Quillmere/...), never in a folder shared by all users. protect_data makes the key
// the first time; two processes that race for it end with the same key. A blob is "QMDP1", a
// random 12-byte nonce and the secret sealed with ChaCha20-Poly1305 under that key (the 5-byte
// header as additional data).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// The key file of the current user; nothing when there is no local data folder.
std::optional<std::filesystem::path> data_protection_key_path();

// Seals the bytes for this user, making the key when there is none yet. Fails (and gives nothing
// that a caller might store in its place) when no key can be had.
core::Result<std::string> protect_data(std::string_view plain);

// Opens a blob of protect_data. Fails without the key (it is never made here), with another key,
// and for a blob that was changed in any way.
core::Result<std::string> unprotect_data(std::string_view blob);

}  // namespace platform
