// The program and the development tool end to end: --drive-share records a folder, and
// quillmere-drivectl works on it as a drive-share connection would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/file_util.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using Ran = test_support::RunResult;

class DriveCtl : public ::testing::Test {
 protected:
  test_support::TempDir dir;

  // Runs a shell command line in the test folder with the test's settings folders.
  Ran sh(const std::string& command) {
    platform::SpawnOptions o;
    for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
      o.env[name] = (dir.path() / "env" / name).string();
    o.env["COMPUTERNAME"] = "TEST-PC";
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    return test_support::run_program("/bin/sh", {"-c", "cd '" + dir.path().string() + "' && " + command}, o,
                                     dir.path() / "stderr.txt");
  }
  Ran ctl(const std::string& args) { return sh(std::string("'") + QM_DRIVECTL + "' " + args); }
};

TEST_F(DriveCtl, ShareARelativeFolderAndWorkOnIt) {
  fs::create_directories(dir.path() / "docs");
  Ran shared = sh(std::string("'") + QM_EXE + "' --drive-share docs");
  ASSERT_EQ(shared.code, 0) << shared.out << shared.err;
  const std::string config = platform::read_file(dir.path() / "env" / "APPDATA" / "Quillmere" / "config.json").value_or("");
  EXPECT_THAT(config, HasSubstr("\"path\": \"" + (dir.path() / "docs").string() + "\""));

  EXPECT_EQ(ctl("share ls /").out, "d\t0\t0\tdocs\n");
  std::ofstream(dir.path() / "in.txt") << "0123456789AB";
  EXPECT_EQ(ctl("share put /docs/a.txt in.txt").code, 0);
  EXPECT_EQ(ctl("share get /DOCS/a.txt - 10 5").out, "AB");
  EXPECT_EQ(sh("printf 'piped' | '" + std::string(QM_DRIVECTL) + "' share put /docs/p.txt - 3").code, 0);
  EXPECT_EQ(ctl("share get /docs/p.txt out.txt").code, 0);
  EXPECT_EQ(platform::read_file(dir.path() / "out.txt").value_or(""), "pip");
  EXPECT_THAT(ctl("share stat /docs/a.txt").out, ::testing::MatchesRegex("f\t12\t[0-9]+\ta.txt\n"));
  EXPECT_EQ(ctl("share quota").out, "none\n");

  Ran missing = ctl("share get /docs/nope -");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ERROR NotFound: No such file or directory\n");
  EXPECT_EQ(ctl("share cp /docs/a.txt /docs/b.txt").code, 0);
  EXPECT_EQ(ctl("share get /docs/b.txt -").out, "0123456789AB");
  EXPECT_EQ(ctl("share get /docs/a.txt - x").code, 2);
  EXPECT_EQ(ctl("share frobnicate").code, 2);
  EXPECT_EQ(ctl("cloud ls /").code, 2);

  // A batch runs every line on one storage and goes on after a failure.
  std::ofstream(dir.path() / "batch.txt") << "mkdir \"/docs/new folder\"\n"
                                             "# a comment\n\n"
                                             "mv /docs/a.txt \"/docs/new folder/a.txt\"\n"
                                             "rm /docs/missing\n"
                                             "ls \"/docs/new folder\"\n"
                                             "rm /docs/p.txt\n";
  Ran batch = ctl("--batch share < batch.txt");
  EXPECT_EQ(batch.code, 1);
  EXPECT_THAT(batch.out, ::testing::MatchesRegex("f\t12\t[0-9]+\ta.txt\n"));
  EXPECT_EQ(batch.err, "ERROR NotFound: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir.path() / "docs" / "p.txt"));
}

}  // namespace
