#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/known_folders.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

// Keys made and opened here hold no handle past the call.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

// The hive's root, and the path below it: with QUILLMERE_REGISTRY_DIR set (the tests), each hive
// is a key of its own below the user's Software\QuillmereTest, named after that folder, so that
// tests never share keys.
std::pair<HKEY, std::wstring> place(Hive hive, std::string_view key) {
  std::wstring path = win::wide(key);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  if (auto dir = env_text("QUILLMERE_REGISTRY_DIR"); dir && !dir->empty()) {
    const std::wstring base = L"Software\\QuillmereTest\\" +
                              std::to_wstring(std::hash<std::string>{}(*dir) & 0xFFFFFFFF) +
                              (hive == Hive::CurrentUser ? L"\\HKCU" : L"\\HKLM");
    return {HKEY_CURRENT_USER, path.empty() ? base : base + L"\\" + path};
  }
  return {hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, path};
}

core::Error reg_error(LSTATUS status, std::string_view key) { return win::error_of(static_cast<DWORD>(status), key); }

// Opens the key; false (and no error) when it does not exist.
core::Result<bool> open(Hive hive, std::string_view key, REGSAM access, Key& out) {
  auto [root, path] = place(hive, key);
  const LSTATUS s = ::RegOpenKeyExW(root, path.c_str(), 0, access | KEY_WOW64_64KEY, &out.h);
  if (s == ERROR_FILE_NOT_FOUND) return false;
  if (s != ERROR_SUCCESS) return reg_error(s, key);
  return true;
}

// Text data as the registry holds it: UTF-16 with its terminating NULs.
std::wstring text_data(const std::string& text) {
  std::wstring w = win::wide(text);
  w.push_back(L'\0');
  return w;
}

}  // namespace

std::filesystem::path Registry::hive_file(Hive) { return {}; }

core::Result<std::optional<RegValue>> Registry::get(Hive hive, std::string_view key, std::string_view name) {
  Key k;
  auto opened = open(hive, key, KEY_QUERY_VALUE, k);
  if (!opened) return opened.error();
  if (!*opened) return std::optional<RegValue>();
  const std::wstring value_name = win::wide(name);
  DWORD type = 0, size = 0;
  LSTATUS s = ::RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, nullptr, &size);
  if (s == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>();
  if (s != ERROR_SUCCESS) return reg_error(s, key);
  std::vector<BYTE> data(size + sizeof(wchar_t) * 2);
  s = ::RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, data.data(), &size);
  if (s != ERROR_SUCCESS) return reg_error(s, key);
  const auto units = [&] {
    std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    return w;
  };
  const auto text = [&] {
    std::wstring_view w = units();
    if (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return win::narrow(w);
  };
  switch (type) {
    case REG_DWORD: {
      std::uint32_t v = 0;
      std::memcpy(&v, data.data(), std::min<std::size_t>(size, sizeof v));
      return std::optional<RegValue>(v);
    }
    case REG_SZ: return std::optional<RegValue>(text());
    case REG_EXPAND_SZ: return std::optional<RegValue>(RegExpandString{text()});
    case REG_MULTI_SZ: {
      RegMultiString list;
      std::wstring_view w = units();
      while (!w.empty() && w.front() != L'\0') {
        const std::size_t end = w.find(L'\0');
        list.items.push_back(win::narrow(w.substr(0, end)));
        if (end == std::wstring_view::npos) break;
        w.remove_prefix(end + 1);
      }
      return std::optional<RegValue>(std::move(list));
    }
    default: return core::invalid_data(std::string(key) + "\\" + std::string(name) + ": a value of another type");
  }
}

core::Status Registry::set(Hive hive, std::string_view key, std::string_view name, RegValue value) {
  auto [root, path] = place(hive, key);
  Key k;
  LSTATUS s = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k.h,
                                nullptr);
  if (s != ERROR_SUCCESS) return reg_error(s, key);
  const std::wstring value_name = win::wide(name);
  const auto put = [&](DWORD type, const void* data, std::size_t bytes) {
    return ::RegSetValueExW(k.h, value_name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes));
  };
  if (auto* n = std::get_if<std::uint32_t>(&value)) {
    s = put(REG_DWORD, n, sizeof *n);
  } else if (auto* t = std::get_if<std::string>(&value)) {
    const std::wstring w = text_data(*t);
    s = put(REG_SZ, w.data(), w.size() * sizeof(wchar_t));
  } else if (auto* e = std::get_if<RegExpandString>(&value)) {
    const std::wstring w = text_data(e->text);
    s = put(REG_EXPAND_SZ, w.data(), w.size() * sizeof(wchar_t));
  } else {
    std::wstring w;
    for (const auto& item : std::get<RegMultiString>(value).items) w += text_data(item);
    w.push_back(L'\0');
    s = put(REG_MULTI_SZ, w.data(), w.size() * sizeof(wchar_t));
  }
  if (s != ERROR_SUCCESS) return reg_error(s, key);
  return {};
}

core::Status Registry::delete_value(Hive hive, std::string_view key, std::string_view name) {
  Key k;
  auto opened = open(hive, key, KEY_SET_VALUE, k);
  if (!opened) return opened.error();
  if (!*opened) return {};
  const LSTATUS s = ::RegDeleteValueW(k.h, win::wide(name).c_str());
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return reg_error(s, key);
  return {};
}

core::Status Registry::delete_key(Hive hive, std::string_view key) {
  auto [root, path] = place(hive, key);
  const LSTATUS s = ::RegDeleteTreeW(root, path.c_str());
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return reg_error(s, key);
  // RegDeleteTree empties the key; the key itself goes with RegDeleteKeyEx.
  const LSTATUS gone = ::RegDeleteKeyExW(root, path.c_str(), KEY_WOW64_64KEY, 0);
  if (gone != ERROR_SUCCESS && gone != ERROR_FILE_NOT_FOUND) return reg_error(gone, key);
  return {};
}

core::Result<bool> Registry::key_exists(Hive hive, std::string_view key) {
  Key k;
  return open(hive, key, KEY_QUERY_VALUE, k);
}

core::Result<std::vector<std::string>> Registry::subkeys(Hive hive, std::string_view key) {
  Key k;
  auto opened = open(hive, key, KEY_ENUMERATE_SUB_KEYS, k);
  if (!opened) return opened.error();
  std::vector<std::string> names;
  if (!*opened) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    const LSTATUS s = ::RegEnumKeyExW(k.h, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) return names;
    if (s != ERROR_SUCCESS) return reg_error(s, key);
    names.push_back(win::narrow(std::wstring_view(name, length)));
  }
}

}  // namespace platform
