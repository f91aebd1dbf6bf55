// Whole trees on the local file system: copies that keep links and modes, the probe before a move
// removes its source, and the removal of temporary items nobody holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "platform/temp_journal.h"
#include "support/local_user.h"
#include "support/refused_calls.h"
#include "support/syscall_kill.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}
std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

TEST(LocalTrees, CopyKeepsLinksModesAndTimes) {
  test_support::TempDir dir;
  const fs::path from = dir.path() / "from";
  fs::create_directories(from / "locked" / "deeper");
  write(from / "run.sh", "#!/bin/sh\n");
  fs::permissions(from / "run.sh", fs::perms(0750));
  write(from / "locked" / "deeper" / "in.txt", "in");
  fs::create_symlink("../run.sh", from / "locked" / "up-link");
  fs::create_symlink("/nowhere/at/all", from / "dangling");
  fs::create_directory_symlink("..", from / "loop");
  fs::permissions(from / "locked", fs::perms(0555));
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(from / "run.sh", old_time);

  ASSERT_TRUE(platform::copy_tree(from, dir.path() / "to").ok());
  const fs::path to = dir.path() / "to";
  EXPECT_EQ(read(to / "locked" / "deeper" / "in.txt"), "in");
  EXPECT_EQ(mode_of(to / "run.sh") & 0700, 0700u);
  EXPECT_EQ(mode_of(to / "locked") & 0777, 0555u);
  EXPECT_EQ(mtime_of(to / "run.sh"), mtime_of(from / "run.sh"));
  EXPECT_EQ(fs::read_symlink(to / "locked" / "up-link"), "../run.sh");
  EXPECT_EQ(fs::read_symlink(to / "dangling"), "/nowhere/at/all");
  EXPECT_EQ(fs::read_symlink(to / "loop"), "..");
  // A name already there is never replaced.
  EXPECT_FALSE(platform::copy_tree(from / "run.sh", to / "run.sh").ok());
  fs::permissions(from / "locked", fs::perms(0755));
  fs::permissions(to / "locked", fs::perms(0755));
}

// The program's temporary items in the copied tree (an upload under way, what a killed run left)
// are no part of it: copied, they would hide in the copy with no record of theirs.
TEST(LocalTrees, CopyLeavesTheProgramsTemporaryItemsOut) {
  test_support::TempDir dir;
  const fs::path from = dir.path() / "from";
  fs::create_directories(from / "sub" / platform::temp_name_of_another_run());
  write(from / "sub" / "kept.txt", "kept");
  auto upload = platform::FileReplacement::begin(from / "sub" / "uploading.txt", 0644);
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE(upload->write("half of it").ok());
  ASSERT_TRUE(platform::copy_tree(from, dir.path() / "to").ok());
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "to")) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("sub", "kept.txt"));
}

// A copy flushes the files and folders it made, never the whole file system (which waits for every
// other process's writes too): on a thread where syncfs is refused, it still copies.
TEST(LocalTrees, CopyFlushesWhatItMadeNotTheFileSystem) {
  test_support::TempDir dir;
  const fs::path from = dir.path() / "from";
  fs::create_directories(from / "sub");
  write(from / "sub" / "f.txt", "f");
  core::Status copied = core::io_error("not run");
  std::thread([&] {
    // This thread alone: the filter ends with it.
    if (!test_support::refuse_calls_on_this_thread({__NR_syncfs}, EPERM)) {
      copied = core::errno_error(errno, "seccomp");
      return;
    }
    copied = platform::copy_tree(from, dir.path() / "to");
  }).join();
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(read(dir.path() / "to" / "sub" / "f.txt"), "f");
}

// Everything a copy made is flushed before it returns, each file and folder and the folder that
// holds the copy, also past the batch of descriptors it holds at once; nothing else is.
TEST(LocalTrees, CopyFlushesEveryItemItMade) {
  test_support::TempDir dir;
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  for (int i = 0; i < 1100; ++i) {
    fs::create_directories(from / std::to_string(i % 3));
    write(from / std::to_string(i % 3) / std::to_string(i), "file " + std::to_string(i));
  }
  std::set<std::string> flushed;
  const int copied = test_support::run_killed_at(
      [&] { return platform::copy_tree(from, to).ok() ? 0 : 1; },
      [&](const test_support::Syscall& call) {
        if (call.number == SYS_fsync || call.number == SYS_fdatasync) {
          std::error_code error;
          const auto path = fs::read_symlink("/proc/" + std::to_string(call.thread) + "/fd/" + std::to_string(call.args[0]), error);
          if (!error) flushed.insert(path.string());
        }
        return false;
      },
      test_support::KillWhen::Before);
  ASSERT_EQ(copied, 0);
  std::set<std::string> made = {dir.path().string(), to.string()};
  for (const auto& entry : fs::recursive_directory_iterator(to)) made.insert(entry.path().string());
  EXPECT_EQ(made.size(), 1100u + 3 + 2);
  EXPECT_EQ(flushed, made);
}

// Every permission bit survives the copy whatever the umask, as `cp -a` keeps them: group and
// others' write bits, the sticky bit, and the set-id bits where the copy keeps the owner or group.
TEST(LocalTrees, CopyKeepsEveryPermissionBit) {
  test_support::TempDir dir;
  const mode_t umask_before = ::umask(022);
  struct Case {
    const char* name;
    bool folder;
    unsigned mode;
    bool other_group;  // the source's group is one the copier's new file does not get
    unsigned copied;
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"file 0664", false, 0664, false, 0664},
      {"file 0666", false, 0666, false, 0666},
      {"file 0444", false, 0444, false, 0444},
      {"file 04755", false, 04755, false, 04755},
      {"file 02755", false, 02755, false, 02755},
      {"file 02755 of another group", false, 02755, true, 0755},
      {"folder 0775", true, 0775, false, 0775},
      {"folder 0777", true, 0777, false, 0777},
      {"folder 01777", true, 01777, false, 01777},
      {"folder 02775", true, 02775, false, 02775},
  };
  for (const Case& c : cases) {
    if (c.other_group && !root) continue;  // only root can give a file another group
    SCOPED_TRACE(c.name);
    const fs::path from = dir.path() / (std::string(c.name) + " from");
    const fs::path to = dir.path() / (std::string(c.name) + " to");
    if (c.folder) fs::create_directory(from);
    else write(from, "x");
    if (c.other_group) {
      ASSERT_EQ(::chown(from.c_str(), static_cast<uid_t>(-1), 4242), 0);
    }
    ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
    ASSERT_EQ(mode_of(from), c.mode);
    ASSERT_TRUE(platform::copy_tree(from, to).ok());
    EXPECT_EQ(mode_of(to), c.copied) << std::oct << mode_of(to);
  }
  ::umask(umask_before);
}

// As an unprivileged user: a folder that user cannot change, anywhere inside, is found by the probe,
// which leaves nothing behind.
TEST(LocalTrees, CheckRemovableFindsAFolderThatCannotBeChanged) {
  auto user = test_support::LocalUser::create();
  if (!user) GTEST_SKIP() << "needs root to make an account";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "locked");
  write(tree / "a" / "locked" / "f.txt", "f");
  fs::create_directories(tree / "empty-locked");
  for (const auto& p : {tree, tree / "a", tree / "a" / "locked", tree / "a" / "locked" / "f.txt", tree / "empty-locked"})
    ASSERT_EQ(::chown(p.c_str(), user->uid(), user->gid()), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), user->uid(), user->gid()), 0);
  fs::permissions(tree / "empty-locked", fs::perms(0555));
  const fs::file_time_type old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(tree / "a", old_time);
  const std::int64_t tree_time = mtime_of(tree / "a");
  struct Case {
    const char* name;
    unsigned locked_mode;
    int expected;  // 0: removable, 1: refused with PermissionDenied
  };
  for (const Case c : {Case{"read-only folder inside", 0555, 1}, Case{"writable", 0755, 0}}) {
    SCOPED_TRACE(c.name);
    fs::permissions(tree / "a" / "locked", fs::perms(c.locked_mode));
    const int result = user->run([&] {
      auto checked = platform::check_removable(tree);
      if (checked) return 0;
      return checked.error().kind == core::ErrorKind::PermissionDenied ? 1 : 2;
    });
    EXPECT_EQ(result, c.expected);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 5u) << "the probe left something";
    EXPECT_EQ(mtime_of(tree / "a"), tree_time) << "the probe changed a folder's time";
  }
}

// The check writes nothing (no folder's times or status change, also in folders the user may write
// but does not own) and knows the sticky bit: the user may not remove another's entries from a
// sticky folder, however writable it is.
TEST(LocalTrees, CheckRemovableWritesNothingAndKnowsStickyFolders) {
  auto user = test_support::LocalUser::create();
  if (!user) GTEST_SKIP() << "needs root to make an account";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "shared");  // root's, writable by everyone
  write(tree / "shared" / "mine.txt", "mine");
  for (const auto& p : {tree, tree / "shared" / "mine.txt"}) ASSERT_EQ(::chown(p.c_str(), user->uid(), user->gid()), 0);
  fs::permissions(tree / "shared", fs::perms(0777));
  auto ctime_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  struct Case {
    const char* name;
    unsigned shared_mode;
    bool roots_file_inside;
    int expected;  // 0: removable, 1: refused with PermissionDenied
  };
  const Case cases[] = {
      {"a folder of root's that anyone may write", 0777, false, 0},
      {"the same with the sticky bit and only the user's file", 01777, false, 0},
      {"a sticky folder holding a file of root's", 01777, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tree / "shared" / "roots.txt");
    if (c.roots_file_inside) write(tree / "shared" / "roots.txt", "root");
    ASSERT_EQ(::chmod((tree / "shared").c_str(), c.shared_mode), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a change would show in the times
    const auto before = std::tuple(mtime_of(tree), ctime_of(tree), mtime_of(tree / "shared"), ctime_of(tree / "shared"));
    const int result = user->run([&] {
      auto checked = platform::check_removable(tree);
      if (checked) return 0;
      return checked.error().kind == core::ErrorKind::PermissionDenied ? 1 : 2;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(std::tuple(mtime_of(tree), ctime_of(tree), mtime_of(tree / "shared"), ctime_of(tree / "shared")), before)
        << "the check changed a folder";
  }
}

// The clean-up removes what an earlier run left under the program's key and this thread's user,
// whose lock nobody holds, and recorded as made; this run's items (in use or not, locked or not),
// names that merely look like the program's, a name of the key that no record names, and items of
// another user stay.
TEST(LocalTrees, RemoveUnheldTempsRemovesOnlyWhatEarlierRunsLeft) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "deep" / "er");
  const std::string a = platform::temp_name_of_another_run(), b = platform::temp_name_of_another_run(),
                    c = platform::temp_name_of_another_run(), others = platform::temp_name_of_another_run();
  write(root / a, "a half-written upload");
  fs::create_directories(root / "deep" / b / "inside");
  write(root / "deep" / b / "inside" / "x", "a half-made copy");
  fs::create_symlink("/etc", root / "deep" / "er" / c);
  write(root / "deep" / "er" / "kept.txt", "kept");
  write(root / "deep" / ".quillmere-not-ours", "kept");
  write(root / "deep" / ".quillmere-AAAAAAAAAAAA.tmp", "the user's own");
  fs::create_directories(root / "deep" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner");
  write(root / "deep" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt", "the user's own");
  // This run's: an upload under way, and a copy's folder just made, before any lock.
  auto held = platform::FileReplacement::begin(root / "deep" / "being-written.txt", 0644);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->write("under way").ok());
  const std::string copying = platform::new_replacement_temp_name();
  fs::create_directories(root / "deep" / copying);
  // Another user's, under a name of the key.
  write(root / others, "another user's");
  const bool root_runs = ::geteuid() == 0;
  if (root_runs) {
    ASSERT_EQ(::chown((root / others).c_str(), 4242, 4242), 0);
  }
  // As the earlier run recorded them when it made them.
  for (const fs::path& made : {root / a, root / "deep" / b, root / "deep" / "er" / c, root / others}) {
    auto identity = platform::item_identity(made);
    ASSERT_TRUE(identity.ok()) << identity.error().message;
    platform::record_temp(core::path_utf8(made.filename()), *identity);
  }
  // A name of the key, taken by an item the program never made under it.
  const std::string unrecorded = platform::temp_name_of_another_run();
  write(root / "deep" / unrecorded, "the user's own");

  EXPECT_EQ(platform::remove_unheld_temps(root), root_runs ? 3u : 4u);
  EXPECT_FALSE(fs::exists(root / a));
  EXPECT_FALSE(fs::exists(root / "deep" / b));
  EXPECT_FALSE(fs::is_symlink(root / "deep" / "er" / c));
  EXPECT_EQ(read(root / "deep" / "er" / "kept.txt"), "kept");
  EXPECT_TRUE(fs::exists(root / "deep" / ".quillmere-not-ours"));
  EXPECT_EQ(read(root / "deep" / ".quillmere-AAAAAAAAAAAA.tmp"), "the user's own");
  EXPECT_EQ(read(root / "deep" / ".quillmere-BBBBBBBBBBBB.tmp" / "inner" / "data.txt"), "the user's own");
  EXPECT_TRUE(fs::is_directory(root / "deep" / copying));
  if (root_runs) {
    EXPECT_TRUE(fs::exists(root / others));
  }
  EXPECT_EQ(read(root / "deep" / unrecorded), "the user's own");
  EXPECT_TRUE(held->commit().ok());
  EXPECT_EQ(read(root / "deep" / "being-written.txt"), "under way");
}

// The attack: another local user who may write into a shared team folder renames a user's project
// tree to a name that looks like the program's temporary items (the old form, or the new one with
// a made-up tail); the user's next clean-up leaves it whole.
TEST(LocalTrees, ATreeRenamedToATemporaryNameByAnotherUserStays) {
  auto victim = test_support::LocalUser::create();
  auto attacker = test_support::LocalUser::create();
  if (!victim || !attacker) GTEST_SKIP() << "needs root to make accounts";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path team = dir.path() / "team";
  fs::create_directories(team);
  fs::permissions(team, fs::perms(0777));
  const std::string names[] = {".quillmere-PROJECT00000.tmp", ".quillmere-PROJECT0000000000000000000000.tmp"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path project = team / "project";
    fs::create_directories(project / "src");
    write(project / "src" / "main.c", "int main() {}");
    for (const auto& p : {project, project / "src", project / "src" / "main.c"})
      ASSERT_EQ(::chown(p.c_str(), victim->uid(), victim->gid()), 0);
    fs::permissions(project, fs::perms(0755));
    ASSERT_EQ(attacker->run([&] { return ::rename(project.c_str(), (team / name).c_str()) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(victim->run([&] { return static_cast<int>(platform::remove_unheld_temps(dir.path())); }), 0);
    EXPECT_EQ(read(team / name / "src" / "main.c"), "int main() {}");
    fs::remove_all(team / name);
  }
}
}  // namespace
