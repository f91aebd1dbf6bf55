#include "platform/temp_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run's records reach the next run, its drops too, also when the run is killed; a line that a
// crash cut short counts for nothing; while one run keeps the file, another cannot take it.
TEST(TempJournal, RecordsReachTheNextRunAndOneRunKeepsTheFile) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "drive-temps.journal";
  const platform::ItemIdentity a{1, 10, 100}, b{1, 11, 110}, c{2, 12, 120};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first == 0) {
    if (!platform::open_temp_journal(file)) ::_exit(1);
    platform::record_temp(".quillmere-a.tmp", a);
    platform::record_temp(".quillmere-b.tmp", b);
    platform::forget_temp(".quillmere-b.tmp");
    platform::record_temp(".quillmere-c.tmp", c);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  std::fflush(nullptr);
  const pid_t second = ::fork();
  if (second == 0) {
    auto opened = platform::open_temp_journal(file);
    ::_exit(!opened && opened.error().kind == core::ErrorKind::AlreadyExists ? 0 : 1);
  }
  EXPECT_EQ(wait_for(second), 0) << "a second run took the file that the first keeps";

  ::kill(first, SIGKILL);
  (void)wait_for(first);
  // The drop of "a" was being written when the crash came.
  std::ofstream(file, std::ios::app) << "- .quillmere-a.tmp";

  ASSERT_TRUE(platform::open_temp_journal(file).ok());
  EXPECT_TRUE(platform::is_recorded_temp(".quillmere-a.tmp", a));
  EXPECT_FALSE(platform::is_recorded_temp(".quillmere-b.tmp", b));
  EXPECT_TRUE(platform::is_recorded_temp(".quillmere-c.tmp", c));
  EXPECT_FALSE(platform::is_recorded_temp(".quillmere-c.tmp", a)) << "another item under a recorded name";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
