#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/elevation.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
namespace winerr = platform::winerr;

TEST(ConsolePrograms, SystemFolderFirstThenPath) {
  test_support::TempDir dir;
  auto system32 = dir.path() / "System32";
  ASSERT_TRUE(platform::create_dirs(system32).ok());
  ASSERT_TRUE(platform::write_file_atomic(system32 / "sc.exe", "#!/bin/sh\n", 0755).ok());
  test_support::ScopedEnv root("SystemRoot", dir.path().string());
  test_support::ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
  EXPECT_EQ(platform::resolve_console_program("sc"), system32 / "sc.exe");
  EXPECT_EQ(platform::resolve_console_program("SC.EXE"), "SC.EXE");  // file names keep their case here
  EXPECT_EQ(platform::resolve_console_program("sh").filename(), "sh");
  EXPECT_TRUE(platform::resolve_console_program("sh").is_absolute());
  EXPECT_EQ(platform::resolve_console_program("/opt/x/netsh"), "/opt/x/netsh");
  EXPECT_EQ(platform::resolve_console_program("no-such-tool"), "no-such-tool");
}

TEST(Elevation, DirectAsSystemRefusedOtherwise) {
  test_support::TempDir dir;
  auto program = dir.path() / "elevated";
  ASSERT_TRUE(platform::write_file_atomic(program, "#!/bin/sh\n[ \"$1\" = --install-node ] && exit 5\nexit 9\n", 0755)
                  .ok());
  auto scm = dir.path() / "scm";
  ASSERT_TRUE(platform::create_dirs(scm).ok());
  test_support::ScopedEnv manager("QUILLMERE_SCM_DIR", scm.string());
  test_support::ScopedEnv allow("QUILLMERE_ELEVATION", std::nullopt);

  EXPECT_EQ(platform::run_as_administrator(program, "--install-node").value(), 5u);
  EXPECT_EQ(platform::run_as_administrator(dir.path() / "missing", "--install-node").code(), winerr::kFileNotFound);
  {
    test_support::ScopedEnv deny("QUILLMERE_ELEVATION", std::string("deny"));
    EXPECT_EQ(platform::run_as_administrator(program, "--install-node").code(), winerr::kCancelled);
  }
  if (::geteuid() == 0) {
    // Not the model's SYSTEM and no pkexec to ask: the prompt counts as refused.
    ASSERT_EQ(::chown(scm.c_str(), 65534, 65534), 0);
    test_support::ScopedEnv path("PATH", dir.path().string());
    EXPECT_EQ(platform::run_as_administrator(program, "--install-node").code(), winerr::kCancelled);
  }
}

// The elevated run sees this process's Windows-named and QUILLMERE_* variables, but none of them
// stands on a command line, which every local user can read (pkexec's own included).
TEST(Elevation, VariablesReachTheElevatedRunButNoCommandLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be other than the service manager's SYSTEM";
  test_support::TempDir dir;
  auto scm = dir.path() / "scm";
  ASSERT_TRUE(platform::create_dirs(scm).ok());
  ASSERT_EQ(::chown(scm.c_str(), 65534, 65534), 0);  // this process is not the model's SYSTEM
  test_support::ScopedEnv manager("QUILLMERE_SCM_DIR", scm.string());
  test_support::ScopedEnv allow("QUILLMERE_ELEVATION", std::nullopt);
  test_support::ScopedEnv key("QUILLMERE_PROVISION_KEY", std::string("S3CRET key\nwith a line"));
  test_support::ScopedEnv data("ProgramData", (dir.path() / "pd").string());
  // pkexec as polkit runs it: its arguments recorded, the environment cleared.
  const auto argv_file = dir.path() / "pkexec-argv";
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "pkexec",
                                          "#!/bin/sh\nprintf '%s\\n' \"$@\" >" + argv_file.string() +
                                              "\nexec /usr/bin/env -i PATH=/usr/bin:/bin \"$@\"\n",
                                          0755)
                  .ok());
  const auto seen = dir.path() / "seen";
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "elevated",
                                          "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$QUILLMERE_PROVISION_KEY\" \"$ProgramData\" >" +
                                              seen.string() + "\nexit 7\n",
                                          0755)
                  .ok());
  test_support::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(platform::run_as_administrator(dir.path() / "elevated", "--install-node").value(), 7u);
  EXPECT_EQ(platform::read_file(seen).value_or(""), "--install-node|S3CRET key\nwith a line|" + (dir.path() / "pd").string());
  const std::string argv = platform::read_file(argv_file).value_or("");
  EXPECT_NE(argv, "");
  EXPECT_EQ(argv.find("S3CRET"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("ProgramData"), std::string::npos) << argv;
}

}  // namespace
