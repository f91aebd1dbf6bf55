// Test helpers: a temporary folder removed at the end of the test, and an environment variable set
// (or unset) for the scope of a test, and the program's folder variables set together.
#pragma once

#include <stdlib.h>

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
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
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
