// Test helpers: a temporary folder removed at the end of the test, and an environment variable set
// (or unset) for the scope of a test, and the program's folder variables set together.
#pragma once

#include <stdlib.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <random>
#endif

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("qm-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
#ifdef _WIN32
    remove_tree(path_);
#else
    std::filesystem::remove_all(path_, ec);
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
#ifdef _WIN32
  // Each entry is removed once. The library's remove_all never ends while a file in the tree is
  // open with delete sharing, as the program opens its files (a log a detached thread of the test
  // still holds): Wine, like Windows before its POSIX deletes, keeps listing a deleted file until
  // its last handle closes, and remove_all deletes it again and again. Such a file goes when its
  // handle does; its folder stays.
  static void remove_tree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const auto& entry : entries) {
      if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec))) remove_tree(entry);
      else std::filesystem::remove(entry, ec);
    }
    std::filesystem::remove(folder, ec);
  }
#endif
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    old_ = get(name);
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  // Through the system's own environment (which the program reads, in UTF-16, and children
  // inherit), and the C runtime's copy (TZ for its time functions), which cannot hold an empty
  // value: set first, as it passes what it is given on to the system's.
  static std::wstring wide(const std::string& s) {
    std::wstring out(s.size(), L'\0');
    out.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()))));
    return out;
  }
  static std::optional<std::string> get(const char* name) {
    wchar_t buf[32768];
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide(name).c_str(), buf, 32768);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    std::string out(n * 3, '\0');
    out.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(),
                                                              static_cast<int>(out.size()), nullptr, nullptr)));
    return out;
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
  }
#else
  static std::optional<std::string> get(const char* name) {
    if (const char* old = ::getenv(name)) return std::string(old);
    return std::nullopt;
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
#endif

  std::string name_;
  std::optional<std::string> old_;
};

// The program's folder variables (ProgramData, APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME,
// XDG_DATA_HOME), each pointing at a folder of that name under `base`, in this process for the
// object's life and, through child_env(), for the programs a test starts.
class ScopedProgramFolders {
 public:
  static constexpr const char* kNames[] = {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  explicit ScopedProgramFolders(const std::filesystem::path& base) : base_(base) {
    for (const char* name : kNames) vars_.push_back(std::make_unique<ScopedEnv>(name, (base / name).string()));
  }
  std::map<std::string, std::optional<std::string>> child_env() const {
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : kNames) env[name] = (base_ / name).string();
    return env;
  }

 private:
  std::filesystem::path base_;
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace test_support
