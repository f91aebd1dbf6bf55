// The installed-state file quillmere-dist.json of a bundle folder: the one record of the release
// installed there. Its seq and package hash decide whether a store's release is newer, older or
// already here; its manifest tells which chunks lie in the installed files; old_files lists the
// retired program files still to delete.
//
// Writers replace the file atomically (temporary file, fsync, rename), so a reader or a crash sees
// the old or the new record, never a part. Readers take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/release_documents.h"

namespace update {

inline constexpr std::string_view kInstalledStateFile = "quillmere-dist.json";

struct InstalledState {
  std::uint64_t seq = 0;
  std::string version;
  std::string commit;
  std::string package_sha256;
  Manifest manifest;
  // Full paths of program files that installs moved aside and that are not deleted yet, the
  // oldest first. Optional in the file (absent: empty); always written.
  std::vector<std::string> old_files;
  bool operator==(const InstalledState&) const = default;
};

// Pretty JSON: two spaces per level, keys in field order, no line break after the closing brace.
std::string installed_state_json(const InstalledState& state);
// Strict reading: object form, or the array form with five or six values.
core::Result<InstalledState> parse_installed_state(std::string_view bytes);
// The state of a folder; nothing when the file is missing, unreadable or not a valid record.
std::optional<InstalledState> read_installed_state(const std::filesystem::path& folder);

}  // namespace update

template <>
struct core::json::Record<update::InstalledState> {
  using T = update::InstalledState;
  static constexpr std::string_view name = "InstalledState";
  static constexpr bool long_array_is_trailing = true;
  static constexpr auto fields =
      std::tuple{required("seq", &T::seq),         required("version", &T::version),
                 required("commit", &T::commit),   required("package_sha256", &T::package_sha256),
                 required("manifest", &T::manifest), field("old_files", &T::old_files)};
};
