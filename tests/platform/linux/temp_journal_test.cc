#include "platform/temp_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/fs_identity.h"
#include "platform/local_groups.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  return fs::file_size(file, error);
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using test_support::wait_for_exit;

// A run of the program in a process of its own (the journal is opened once per process): the
// body's result.
int run_in_child(const std::function<int()>& body) { return test_support::run_as(nullptr, body); }

// Records and drops `writes` temporaries one after another, as many writes that come and go: the
// largest size `file` had meanwhile.
std::uintmax_t largest_while_writes_come_and_go(const fs::path& file, std::uint64_t writes) {
  std::uintmax_t largest = 0;
  for (std::uint64_t i = 0; i < writes; ++i) {
    const std::string name = ".quillmere-put-" + std::to_string(i) + ".tmp";
    platform::record_temp(name, platform::ItemIdentity{1, 1000 + i, 5000 + static_cast<std::int64_t>(i)});
    platform::forget_temp(name);
    largest = std::max(largest, size_of(file));
  }
  return largest;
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
  EXPECT_EQ(wait_for_exit(second), 0) << "a second run took the file that the first keeps";

  ::kill(first, SIGKILL);
  (void)wait_for_exit(first);
  // The drop of "a" was being written when the crash came.
  std::ofstream(file, std::ios::app) << "- .quillmere-a.tmp";

  // The next run, in a process of its own as well: this one keeps no journal open for the tests after it.
  EXPECT_EQ(run_in_child([&] {
              if (!platform::open_temp_journal(file)) return 1;
              if (!platform::is_recorded_temp(".quillmere-a.tmp", a)) return 2;
              if (platform::is_recorded_temp(".quillmere-b.tmp", b)) return 3;
              if (!platform::is_recorded_temp(".quillmere-c.tmp", c)) return 4;
              return platform::is_recorded_temp(".quillmere-c.tmp", a) ? 5 : 0;  // another item under a recorded name
            }),
            0)
      << "1: not opened; 2: a's record lost; 3: b's drop lost; 4: c's record lost; 5: c's record names another item";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}


// A record held by a long upload while thousands of other writes come and go: the file stays near
// the size of what it names, and the record reaches the next run. A name may hold two items' records
// at once (an exchange trades them), and one goes without the other.
TEST(TempJournal, StaysSmallWhileARecordIsHeldAndKeepsItAcrossARestart) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "drive-temps.journal";
  const platform::ItemIdentity held{1, 10, 100}, traded{1, 20, 200};
  const int run = run_in_child([&] {
    if (!platform::open_temp_journal(file)) return 1;
    platform::record_temp(".quillmere-upload.tmp", held);
    platform::record_temp(".quillmere-upload.tmp", traded);
    const std::uintmax_t largest = largest_while_writes_come_and_go(file, 3'000);
    platform::forget_temp(".quillmere-upload.tmp", traded);
    // About 70 bytes a change: 210 kB for the whole run.
    return largest <= 100 * 1024 ? 0 : 2;
  });
  EXPECT_EQ(run, 0) << "the journal grew with every write while one record was held";
  const int next = run_in_child([&] {
    const bool kept = platform::open_temp_journal(file) && platform::is_recorded_temp(".quillmere-upload.tmp", held) &&
                      !platform::is_recorded_temp(".quillmere-upload.tmp", traded) &&
                      !platform::is_recorded_temp(".quillmere-put-7.tmp", platform::ItemIdentity{1, 1007, 5007});
    return kept ? 0 : 1;
  });
  EXPECT_EQ(next, 0) << "the next run did not find exactly the held record";
}

// A root host serving a member of the access group: the journal lies in the service's folder (sticky,
// root's, the group's to write, as an install makes it), and the thread that records and drops holds
// the member's file rights, as a request does. The file still stays small, and stays root's alone.
TEST(TempJournal, StaysSmallWhileTheWritingThreadServesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
  ASSERT_TRUE(platform::create_local_group(platform::kAccessGroup).ok());
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  ASSERT_TRUE(member);
  auto as_member = platform::user_fs_identity(member->name(), 0);
  ASSERT_TRUE(as_member.ok());
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path data = dir.path() / "Quillmere";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 0, *platform::local_group_id(platform::kAccessGroup)), 0);
  ASSERT_EQ(::chmod(data.c_str(), 03770), 0);
  const fs::path file = data / "drive-temps.journal";
  const platform::ItemIdentity held{1, 10, 100};
  EXPECT_EQ(run_in_child([&] {
              if (!platform::open_temp_journal(file)) return 1;
              platform::record_temp(".quillmere-upload.tmp", held);
              auto serving = platform::ThreadFsIdentity::enter(*as_member);
              if (!serving) return 2;
              // About 60 bytes a change, 120 kB in all; written anew past 64 KiB.
              return largest_while_writes_come_and_go(file, 2'000) <= 80 * 1024 ? 0 : 3;
            }),
            0)
      << "2: the member's rights were not taken; 3: the journal grew with every write";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run_in_child([&] { return platform::open_temp_journal(file) && platform::is_recorded_temp(".quillmere-upload.tmp", held) ? 0 : 1; }), 0)
      << "the held record was lost";
}

// A journal an earlier version let grow past 16 MiB is read whole: the leftovers it names are not
// forgotten. One the account cannot read is left as it was, for a run that can, and the open says so.
TEST(TempJournal, ALargeJournalIsReadAndAnUnreadableOneIsLeftAsItWas) {
  test_support::TempDir dir;
  const fs::path large = dir.path() / "large.journal";
  {
    std::ofstream out(large, std::ios::binary);
    out << "+ .quillmere-left.tmp 1 10 100\n";
    for (int i = 0; i < 300'000; ++i)
      out << "+ .quillmere-p" << i << ".tmp 1 " << 1000 + i << " 9999\n- .quillmere-p" << i << ".tmp\n";
  }
  fs::permissions(large, fs::perms(0600));
  ASSERT_GT(size_of(large), 16u << 20);
  EXPECT_EQ(run_in_child([&] {
              const bool read = platform::open_temp_journal(large) &&
                                platform::is_recorded_temp(".quillmere-left.tmp", {1, 10, 100});
              return read && size_of(large) < 4096 ? 0 : 1;
            }),
            0)
      << "the large journal's record was lost";

  // As root every file reads: the unreadable file is another account's own.
  auto user = test_support::LocalUser::create();
  const fs::path folder = dir.path() / "account";
  fs::create_directories(folder);
  const fs::path unreadable = folder / "drive-temps.journal";
  const std::string text = "+ .quillmere-left.tmp 1 10 100\n";
  std::ofstream(unreadable) << text;
  fs::permissions(unreadable, fs::perms::none);
  if (user) {
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_EQ(::chown(folder.c_str(), user->uid(), user->gid()), 0);
    ASSERT_EQ(::chown(unreadable.c_str(), user->uid(), user->gid()), 0);
  } else if (::geteuid() == 0) {
    GTEST_SKIP() << "needs an account of its own to make a file unreadable";
  }
  const auto open_unreadable = [&] {
    auto opened = platform::open_temp_journal(unreadable);
    return !opened && opened.error().kind == core::ErrorKind::PermissionDenied ? 0 : 1;
  };
  EXPECT_EQ(test_support::run_as(user.get(), open_unreadable), 0)
      << "an unreadable journal was taken for an empty one";
  fs::permissions(unreadable, fs::perms::owner_read);
  EXPECT_EQ(read(unreadable), text);
}
}  // namespace
