// The folders of a machine for the node-service tests: ProgramData and ProgramFiles in a temporary
// root, with the machine-wide data folder made.
#pragma once

#include <filesystem>

#include "platform/file_util.h"
#include "support/temp_env.h"

namespace service_test {

class MachineFolders {
 public:
  MachineFolders() { (void)platform::create_dirs(data_dir()); }
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path data_dir() const { return root_.path() / "ProgramData" / "Quillmere"; }
  std::filesystem::path file(const char* name) const { return data_dir() / name; }

 private:
  test_support::TempDir root_;
  test_support::ScopedEnv program_data_{"ProgramData", (root_.path() / "ProgramData").string()};
  test_support::ScopedEnv program_files_{"ProgramFiles", (root_.path() / "Program Files").string()};
};

}  // namespace service_test
