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

// REG_EXPAND_SZ: text that may name %VARIABLE%s, kept as written (nothing is expanded here).
struct RegExpandString {
  std::string text;
  bool operator==(const RegExpandString&) const = default;
};
// REG_MULTI_SZ: a list of texts.
struct RegMultiString {
  std::vector<std::string> items;
  bool operator==(const RegMultiString&) const = default;
};
// REG_SZ is text, REG_DWORD a 32-bit number. Texts may hold NUL characters, as Windows' data may.
using RegValue = std::variant<std::string, std::uint32_t, RegExpandString, RegMultiString>;

// The data Windows would hand a reader of a text value, here as UTF-8 (its size on Windows is
// core::utf16_length of it, twice): the text and its terminating NUL (REG_SZ, REG_EXPAND_SZ), or
// each item with its NUL and one more NUL (REG_MULTI_SZ). Nothing for a number.
std::optional<std::string> reg_text_data(const RegValue& value);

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
