#include "platform/registry.h"

#include <algorithm>
#include <map>

#include "core/json_record.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"

namespace platform {
namespace {

struct StoredValue {
  std::string name;  // as written
  std::string type;  // "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ" or "REG_DWORD"
  std::string text;
  std::uint32_t number = 0;
  std::vector<std::string> items;  // REG_MULTI_SZ only
};

struct StoredKey {
  std::string path;  // as written
  std::map<std::string, StoredValue> values;  // by lower-case name
};

using HiveData = std::map<std::string, StoredKey>;  // by lower-case key path

}  // namespace
}  // namespace platform

template <>
struct core::json::Record<platform::StoredValue> {
  static constexpr std::string_view name = "StoredValue";
  static constexpr auto fields = std::tuple{
      field("name", &platform::StoredValue::name), field("type", &platform::StoredValue::type),
      field("text", &platform::StoredValue::text, Omit::IfEmpty), field("number", &platform::StoredValue::number),
      field("items", &platform::StoredValue::items, Omit::IfEmpty)};
};
template <>
struct core::json::Record<platform::StoredKey> {
  static constexpr std::string_view name = "StoredKey";
  static constexpr auto fields =
      std::tuple{field("path", &platform::StoredKey::path), field("values", &platform::StoredKey::values)};
};

namespace platform {
namespace {

std::string fold(std::string_view s) {
  std::string out = core::ascii_lower(s);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

core::Result<HiveData> load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return HiveData{};
  auto text = read_file(file);
  if (!text) return text.error();
  auto data = core::json::parse<HiveData>(*text);
  if (!data) return data.error().with_context(file.string());
  return data;
}

// Runs `change` on the hive's data under the hive's lock and writes the result back when it
// reports a change.
template <typename F>
core::Status modify(Hive hive, F&& change) {
  auto file = Registry::hive_file(hive);
  QM_TRY(create_dirs(file.parent_path(), 0700));
  FileLock lock(file.string() + ".lock", 0600);
  if (lock.timed_out()) return core::io_error(file.string() + ": locked by another program");
  auto data = load(file);
  if (!data) return data.error();
  if (!change(*data)) return {};
  return write_file_atomic(file, core::json::to_json(*data, true), 0600);
}

}  // namespace

std::filesystem::path Registry::hive_file(Hive hive) {
  const char* name = hive == Hive::CurrentUser ? "HKCU.json" : "HKLM.json";
  if (auto dir = env_text("QUILLMERE_REGISTRY_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir) / name;
  if (hive == Hive::LocalMachine) return std::filesystem::path("/var/lib/quillmere/registry") / name;
  auto home = user_profile_dir().value_or(temp_dir());
  return home / ".config/quillmere/registry" / name;
}

core::Result<std::optional<RegValue>> Registry::get(Hive hive, std::string_view key, std::string_view name) {
  auto data = load(hive_file(hive));
  if (!data) return data.error();
  auto k = data->find(fold(key));
  if (k == data->end()) return std::optional<RegValue>{};
  auto v = k->second.values.find(fold(name));
  if (v == k->second.values.end()) return std::optional<RegValue>{};
  const StoredValue& stored = v->second;
  if (stored.type == "REG_DWORD") return std::optional<RegValue>(stored.number);
  if (stored.type == "REG_EXPAND_SZ") return std::optional<RegValue>(RegExpandString{stored.text});
  if (stored.type == "REG_MULTI_SZ") return std::optional<RegValue>(RegMultiString{stored.items});
  return std::optional<RegValue>(stored.text);
}

core::Status Registry::set(Hive hive, std::string_view key, std::string_view name, RegValue value) {
  return modify(hive, [&](HiveData& data) {
    auto& k = data[fold(key)];
    if (k.path.empty()) k.path = std::string(key);
    StoredValue v;
    v.name = std::string(name);
    if (auto* s = std::get_if<std::string>(&value)) {
      v.type = "REG_SZ";
      v.text = *s;
    } else if (auto* e = std::get_if<RegExpandString>(&value)) {
      v.type = "REG_EXPAND_SZ";
      v.text = e->text;
    } else if (auto* m = std::get_if<RegMultiString>(&value)) {
      v.type = "REG_MULTI_SZ";
      v.items = m->items;
    } else {
      v.type = "REG_DWORD";
      v.number = std::get<std::uint32_t>(value);
    }
    k.values[fold(name)] = std::move(v);
    return true;
  });
}

core::Status Registry::delete_value(Hive hive, std::string_view key, std::string_view name) {
  return modify(hive, [&](HiveData& data) {
    auto k = data.find(fold(key));
    return k != data.end() && k->second.values.erase(fold(name)) > 0;
  });
}

core::Status Registry::delete_key(Hive hive, std::string_view key) {
  const std::string folded = fold(key);
  return modify(hive, [&](HiveData& data) {
    return std::erase_if(data, [&](const auto& entry) {
             return entry.first == folded || entry.first.starts_with(folded + "\\");
           }) > 0;
  });
}

core::Result<bool> Registry::key_exists(Hive hive, std::string_view key) {
  auto data = load(hive_file(hive));
  if (!data) return data.error();
  const std::string folded = fold(key);
  return std::any_of(data->begin(), data->end(), [&](const auto& entry) {
    return entry.first == folded || entry.first.starts_with(folded + "\\");
  });
}

core::Result<std::vector<std::string>> Registry::subkeys(Hive hive, std::string_view key) {
  auto data = load(hive_file(hive));
  if (!data) return data.error();
  const std::string prefix = fold(key) + "\\";
  std::vector<std::string> out;
  for (const auto& [folded, k] : *data) {
    if (!folded.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(k.path).substr(prefix.size());
    std::string child(rest.substr(0, rest.find('\\')));
    if (std::none_of(out.begin(), out.end(), [&](const std::string& c) { return fold(c) == fold(child); }))
      out.push_back(child);
  }
  return out;
}

}  // namespace platform
