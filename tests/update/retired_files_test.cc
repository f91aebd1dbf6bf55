#include "update/retired_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_util.h"
#include "support/run_program.h"
#include "support/temp_env.h"
#include "update/installed_state.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

TEST(RetiredExePath, FreeStaleOrBusyName) {
  TempDir dir;
  core::FakeClock clock;
  const std::string ms = std::to_string(core::unix_millis(clock.wall_now()));
  const fs::path program = dir.path() / "quillmere.exe";

  EXPECT_EQ(retired_exe_path(program, real_file_system(), clock), dir.path() / "quillmere.exe.old");
  // A stale copy is deleted and its name given.
  touch(dir.path() / "quillmere.exe.old");
  EXPECT_EQ(retired_exe_path(program, real_file_system(), clock), dir.path() / "quillmere.exe.old");
  EXPECT_FALSE(fs::exists(dir.path() / "quillmere.exe.old"));
  // One that cannot be deleted as a file (a folder here, as a file still in use on Windows) stays.
  fs::create_directory(dir.path() / "quillmere.exe.old");
  EXPECT_EQ(retired_exe_path(program, real_file_system(), clock), dir.path() / ("quillmere.exe.old-" + ms));
  EXPECT_TRUE(fs::is_directory(dir.path() / "quillmere.exe.old"));
  // Another program name retires to its own name.
  EXPECT_EQ(retired_exe_path(dir.path() / "other.exe", real_file_system(), clock), dir.path() / "other.exe.old");
}

// The clean-up as every start runs it: a copy of the program in a folder of retired files.
class RetiredCleanup : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";

  void SetUp() override {
    fs::create_directories(bin_);
    fs::copy_file(QM_EXE, bin_ / "quillmere.exe");
  }
  // A start that runs no mode of its own: --provision without its arguments prints its usage.
  void start() {
    platform::SpawnOptions o;
    o.env["LOCALAPPDATA"] = (dir_.path() / "lad").string();
    o.env["ProgramData"] = (dir_.path() / "pd").string();
    o.env["ProgramFiles"] = (dir_.path() / "pf").string();
    auto r = test_support::run_program(bin_ / "quillmere.exe", {"--provision"}, o, dir_.path() / "err.txt");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("사용법: quillmere --provision"));
  }
};

TEST_F(RetiredCleanup, DeletesRetiredCopiesOnly) {
  for (const char* name : {"quillmere.exe.old", "quillmere.exe.old-1", "quillmere.exe.older", "Quillmere.exe.old",
                           "quillmere.exe.skel"})
    touch(bin_ / name);
  fs::create_directories(bin_ / "quillmere.exe.old-2" / "inside");
  start();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin_)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Folders are never removed; without a bundle folder no state file is made.
  EXPECT_EQ(left, (std::vector<std::string>{"Quillmere.exe.old", "quillmere.exe", "quillmere.exe.old-2",
                                            "quillmere.exe.skel"}));
}

TEST_F(RetiredCleanup, PrunesTheBundleFoldersState) {
  InstalledState state{3, "1.0.0", std::string(40, 'c'), std::string(64, 'a'), {}, {}};
  state.old_files = {(bin_ / "lang.txt.old-5").string(), (bin_ / "gone.old-5").string(),
                     (bin_ / "busy.old-5").string()};
  touch(bin_ / "lang.txt.old-5");
  fs::create_directory(bin_ / "busy.old-5");
  ASSERT_TRUE(platform::write_file_atomic(bin_ / "quillmere-dist.json", installed_state_json(state)).ok());
  start();
  EXPECT_FALSE(fs::exists(bin_ / "lang.txt.old-5"));
  auto pruned = read_installed_state(bin_);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(pruned->old_files, std::vector<std::string>{(bin_ / "busy.old-5").string()});
}

}  // namespace
}  // namespace update
