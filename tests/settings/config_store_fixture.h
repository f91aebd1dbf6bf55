// The settings tests' fixture: the program's folders pointed at fresh ones for one test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_util.h"
#include "support/temp_env.h"

namespace settings_test {

namespace fs = std::filesystem;

// Points ProgramData and APPDATA at fresh folders for one test.
class ConfigStoreTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  fs::path user_file() const { return dir.path() / "ad" / "Quillmere" / "config.json"; }
  fs::path machine_file() const { return dir.path() / "pd" / "Quillmere" / "config.json"; }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const fs::path& p) { return platform::read_file(p).value_or(""); }
};

}  // namespace settings_test
