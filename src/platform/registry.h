// A small model of the Windows registry for the values the program reads and writes (the link
// scheme, autostart, the virtual display's wanted mode, ...). Each hive is one JSON file under a
// folder: QUILLMERE_REGISTRY_DIR when set, else ~/.config/quillmere/registry for HKCU and
// /var/lib/quillmere/registry for HKLM. Key paths use backslashes ("SOFTWARE\Quillmere\vdd\2");
// key and value names compare without regard to ASCII letter case, as on Windows. Every change
// rewrites the hive file atomically under an advisory lock, so several processes can share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace platform {

enum class Hive { CurrentUser, LocalMachine };

// REG_SZ is text, REG_DWORD a 32-bit number.
using RegValue = std::variant<std::string, std::uint32_t>;

class Registry {
 public:
  // The hive file of `hive` under `folder` (tests), or under the default folders.
  static std::filesystem::path hive_file(Hive hive);

  static core::Result<std::optional<RegValue>> get(Hive hive, std::string_view key, std::string_view name);
  static core::Status set(Hive hive, std::string_view key, std::string_view name, RegValue value);
  static core::Status delete_value(Hive hive, std::string_view key, std::string_view name);
  // Deletes the key with its values and every subkey; deleting a missing key succeeds.
  static core::Status delete_key(Hive hive, std::string_view key);
  static core::Result<bool> key_exists(Hive hive, std::string_view key);
  // Names of the direct subkeys, as first written.
  static core::Result<std::vector<std::string>> subkeys(Hive hive, std::string_view key);
};

}  // namespace platform
