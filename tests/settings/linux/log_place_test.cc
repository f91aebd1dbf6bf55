// The log in the shared temporary folder (TMPDIR), where links may be planted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/file_util.h"
#include "settings/log.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

TEST(Log, WithoutProgramDataUsesTheTemporaryFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv pd("ProgramData", std::string("\xFF"));  // set, but not text
  test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
  EXPECT_EQ(settings::service_state_dir(), dir.path());
  settings::service_log("[app] temp");
  EXPECT_EQ(platform::read_file(dir.path() / "quillmere.log").value(), "[app] temp\n");
}

// A link or a FIFO planted in the log's place is never written through and never silences the
// log: it is moved aside and a fresh log begun.
TEST(Log, NeverFollowsALinkAndSurvivesAnUnwritableFolder) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    test_support::TempDir dir;
    test_support::ScopedEnv pd("ProgramData", std::string("\xFF"));
    test_support::ScopedEnv tmp("TMPDIR", dir.path().string());
    fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    if (fifo) ASSERT_EQ(::mkfifo((dir.path() / "quillmere.log").c_str(), 0666), 0);
    else fs::create_symlink(victim, dir.path() / "quillmere.log");
    settings::service_log("[app] planted");
    settings::service_log("[app] and again");
    EXPECT_EQ(platform::read_file(victim).value(), "keep");
    EXPECT_EQ(platform::read_file(dir.path() / "quillmere.log").value_or(""), "[app] planted\n[app] and again\n");
  }

  if (::geteuid() != 0) {  // root writes anywhere
    test_support::TempDir ro;
    test_support::ScopedEnv pd2("ProgramData", ro.path().string());
    fs::create_directories(ro.path() / "Quillmere");
    fs::permissions(ro.path() / "Quillmere", fs::perms::owner_read | fs::perms::owner_exec);
    settings::service_log("[app] nowhere");  // printed, not written, no failure
    EXPECT_FALSE(fs::exists(ro.path() / "Quillmere" / "quillmere.log"));
  }
}

}  // namespace
