// The settings files' rights and odd files in their place, as POSIX tells them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <functional>

#include "platform/file_util.h"
#include "platform/local_groups.h"
#include "settings/config_store.h"
#include "settings/config_store_fixture.h"
#include "support/local_user.h"

namespace {

namespace fs = std::filesystem;
using settings::Config;
using settings_test::ConfigStoreTest;

// The data folder as an install gives it to the access group: setgid and sticky, 03770.
void share_with_access_group(const fs::path& folder) {
  const gid_t group = *platform::local_group_id(platform::kAccessGroup);
  fs::create_directories(folder);
  for (fs::path p = folder.parent_path(); p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path())
    fs::permissions(p, static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 03770), 0);
}

// A member of the access group, made for the test, with `folder` shared with the group as an
// install shares it; nothing without root or useradd.
std::unique_ptr<test_support::LocalUser> access_group_member(const fs::path& folder) {
  if (::geteuid() != 0) return nullptr;
  if (!platform::create_local_group(platform::kAccessGroup).ok()) {
    ADD_FAILURE() << "the access group could not be made";
    return nullptr;
  }
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  if (member) share_with_access_group(folder);
  return member;
}

// The machine-wide file as an install leaves it, with the shared lock file the program makes (the
// group's), before the privileged side's first save: no lock of its own yet, and no log.
void as_installed(const fs::path& file, const fs::path& log) {
  Config before;
  before.session_id = "machine-token";
  before.host_name = "old-name";
  ASSERT_TRUE(settings::save_machine_config(before).ok());
  { settings::ConfigLock made; }
  std::error_code ec;
  fs::remove_all(file.string() + ".service-lock", ec);
  fs::remove(log, ec);
}

// Loads of a FIFO, a device or a huge file give the defaults at once, say why, and the next save
// moves the odd file aside.
TEST_F(ConfigStoreTest, OddFilesGiveDefaultsWithoutHanging) {
  const fs::path log = dir.path() / "pd" / "Quillmere" / "quillmere.log";
  fs::create_directories(user_file().parent_path());
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(user_file().c_str(), 0600), 0); }},
      {"device", [&] { fs::create_symlink("/dev/zero", user_file()); }},
      {"huge", [&] {
         std::ofstream(user_file()) << "{}";
         fs::resize_file(user_file(), platform::kSmallFileCap + 1);
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    fs::remove(user_file());
    plant();
    Config c = settings::load_config();
    EXPECT_EQ(c.owner_key.size(), 32u);
    EXPECT_NE(read(log).find("[app] 설정 파일을 읽을 수 없어 기본값을 씁니다: " + user_file().string()), std::string::npos);
    settings::save_config(c);
    EXPECT_TRUE(settings::read_config_json(read(user_file())).ok());
  }
}

TEST_F(ConfigStoreTest, UserFileIsOwnerOnly) {
  Config c = settings::load_config();
  c.session_id = "token";
  settings::save_config(c);
  struct stat st;
  ASSERT_EQ(::stat(user_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(user_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(settings::load_config().session_id, "token");
}

// A file planted with wide rights never passes them on to the token, per user or machine-wide.
TEST_F(ConfigStoreTest, SavedFilesRights) {
  auto mode_of = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  write(user_file(), "{}");
  fs::permissions(user_file(), static_cast<fs::perms>(0666));
  settings::set_window_color("n", 1);
  EXPECT_EQ(mode_of(user_file()), 0600u);
  EXPECT_EQ(mode_of(user_file().string() + ".lock"), 0600u);

  // Outside a folder of the access group (provisioned, no service installed): owner only.
  write(machine_file(), "{}");
  fs::permissions(machine_file(), static_cast<fs::perms>(0664));
  settings::set_window_color("n", 1);
  EXPECT_EQ(mode_of(machine_file()), 0600u);
  EXPECT_EQ(mode_of(machine_file().string() + ".lock"), 0600u);
  ASSERT_TRUE(settings::save_machine_config(Config{}).ok());
  EXPECT_EQ(mode_of(machine_file()), 0600u);
}

// In the data folder an install gave to the access group (setgid and sticky), a member cannot put
// a file of its own in config.json's place, yet its window saves the settings; every later save,
// root's above all, leaves the group's 0660 in the group, and an account outside the group reads
// neither the token nor the owner key.
TEST_F(ConfigStoreTest, MachineFileStaysWithTheAccessGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the access group and accounts";
  ASSERT_TRUE(platform::create_local_group(platform::kAccessGroup).ok());
  const gid_t group = *platform::local_group_id(platform::kAccessGroup);
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  auto outsider = test_support::LocalUser::create();
  if (!member || !outsider) GTEST_SKIP() << "useradd could not make a test account";
  const fs::path folder = machine_file().parent_path();
  share_with_access_group(folder);
  Config c;
  c.session_id = "machine-token";
  ASSERT_TRUE(settings::save_machine_config(c).ok());

  // The member's world-readable file cannot take the file's place.
  const std::string planted = machine_file().string() + ".planted";
  EXPECT_NE(member->run([&] {
    int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, "{}", 2) != 2 || ::fchmod(fd, 0666) != 0) return 1;
    ::close(fd);
    return ::rename(planted.c_str(), machine_file().c_str()) == 0 ? 0 : 2;
  }), 0);
  // The member's window changes a setting: saved over root's file, in place.
  ASSERT_EQ(member->run([] {
    return settings::update_config([](Config& config) {
             config.host_name = "member's";
             return core::Status();
           }).ok()
               ? 0
               : 1;
  }), 0);
  EXPECT_EQ(settings::load_config().host_name, "member's");
  EXPECT_EQ(settings::load_config().session_id, "machine-token");

  // Root renames the computer: a load-change-save.
  ASSERT_TRUE(settings::update_config([](Config& config) {
    config.host_name = "renamed";
    config.session_id = "machine-token";
    return core::Status();
  }).ok());
  struct stat st {};
  ASSERT_EQ(::stat(machine_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, group);
  ASSERT_EQ(::stat((machine_file().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);

  const std::string path = machine_file().string();
  auto can_read = [&](const test_support::LocalUser& user) {
    return user.run([&] {
      int fd = ::open(path.c_str(), O_RDONLY);
      return fd >= 0 ? 0 : 1;
    }) == 0;
  };
  EXPECT_TRUE(can_read(*member));
  EXPECT_FALSE(can_read(*outsider));
}

// A member hard-links the shared file from a name of its own: the next privileged load gives the
// file a name of its own again, members' saves work as before, and the member's name keeps the old
// content only.
TEST_F(ConfigStoreTest, AMembersHardLinkIsLeftBehind) {
  const fs::path folder = machine_file().parent_path();
  auto member = access_group_member(folder);
  if (!member) GTEST_SKIP() << "needs root and useradd to make a member of the access group";
  const gid_t group = *platform::local_group_id(platform::kAccessGroup);
  Config c;
  c.session_id = "machine-token";
  ASSERT_TRUE(settings::save_machine_config(c).ok());
  (void)settings::load_config();  // gives the record its identity, which a load saves once

  const std::string file = machine_file().string(), mine = (folder / "mine").string();
  ASSERT_EQ(member->run([&] { return ::link(file.c_str(), mine.c_str()) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(settings::load_config().session_id, "machine-token");  // root's load, as the service's

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  ASSERT_EQ(member->run([] {
    return settings::update_config([](Config& config) {
             config.host_name = "member's";
             return core::Status();
           }).ok()
               ? 0
               : 1;
  }), 0);
  EXPECT_EQ(settings::load_config().host_name, "member's");
  EXPECT_EQ(read(mine).find("member's"), std::string::npos);
}

// A member of the access group holds the settings lock and keeps it: the privileged side (the node
// service, the screen helper, the host network's admission) reads the settings at once all the
// same, and still gives a hard-linked file a name of its own and a file without its identity the
// identity it then keeps. The lock's own wait would be 10 s; the reads must come well before.
TEST_F(ConfigStoreTest, AMemberHoldingTheLockStallsNoPrivilegedRead) {
  const fs::path folder = machine_file().parent_path();
  auto member = access_group_member(folder);
  if (!member) GTEST_SKIP() << "needs root and useradd to make a member of the access group";
  const std::string file = machine_file().string(), mine = (folder / "mine").string();
  const std::string lock_file = file + ".lock";

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"hard-linked",
       [&] {
         Config c;
         c.session_id = "machine-token";
         ASSERT_TRUE(settings::save_machine_config(c).ok());
         ASSERT_EQ(member->run([&] { return ::link(file.c_str(), mine.c_str()) == 0 ? 0 : 1; }), 0);
       },
       [&](const Config& loaded) {
         EXPECT_EQ(loaded.session_id, "machine-token");
         struct stat st {};
         ASSERT_EQ(::stat(file.c_str(), &st), 0);
         EXPECT_EQ(st.st_nlink, 1u);
       }},
      {"garbage",
       [&] {
         ASSERT_TRUE(settings::save_machine_config(Config{}).ok());
         std::ofstream(file, std::ios::trunc) << R"({"session_id": "machine-tok)";
       },
       [&](const Config& loaded) { EXPECT_TRUE(loaded.session_id.empty()); }},
      {"without identity",
       [&] {
         ASSERT_TRUE(settings::save_machine_config(Config{}).ok());
         std::ofstream(file, std::ios::trunc) << R"({"session_id": "machine-token"})";
       },
       [&](const Config& loaded) {
         auto saved = settings::read_config_json(read(machine_file()));
         ASSERT_TRUE(saved.ok());
         EXPECT_EQ(saved->peer_id, loaded.peer_id);
         EXPECT_EQ(saved->owner_key, loaded.owner_key);
         EXPECT_EQ(saved->session_id, "machine-token");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(mine);
    c.plant();
    { settings::ConfigLock made; }  // the lock file as the program makes it: the group's
    const pid_t holder = member->hold_lock(lock_file, O_RDWR);
    ASSERT_GT(holder, 0) << "the member could not take the lock";

    const auto start = std::chrono::steady_clock::now();
    const Config loaded = settings::load_config();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, platform::kLockWait / 2);
    c.check(loaded);
    test_support::LocalUser::end(holder);
  }
}

// A member of the access group keeps a lock the privileged side takes before it saves: the shared
// settings lock, or a file of its own made first under the name of the privileged processes' lock.
// The node service's save (a server move, a rename) still lands without the lock's 10 s wait, and
// the log says when the shared lock was passed over. A member cannot open the privileged lock.
TEST_F(ConfigStoreTest, AMemberHoldingALockStopsNoPrivilegedSave) {
  auto member = access_group_member(machine_file().parent_path());
  if (!member) GTEST_SKIP() << "needs root and useradd to make a member of the access group";
  const fs::path log = machine_file().parent_path() / "quillmere.log";
  const std::string shared_lock = machine_file().string() + ".lock";
  const std::string service_lock = machine_file().string() + ".service-lock";
  const std::string passed_over = "[app] 다른 계정의 프로그램이 설정 잠금(config.json.lock)을 놓지 않아 기다리지 않고 설정을 읽고 씁니다\n";
  const struct Case {
    const char* name;
    std::string held;
    bool logged;
  } cases[] = {{"the shared lock", shared_lock, true}, {"a file made first under the privileged lock's name", service_lock, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    as_installed(machine_file(), log);
    const pid_t holder = member->hold_lock(c.held, O_RDWR | O_CREAT, 0666);
    ASSERT_GT(holder, 0) << "the member could not take the lock";

    const core::Status saved = settings::update_config([](Config& config) {
      config.host_name = "new-name";
      return core::Status();
    });
    EXPECT_TRUE(saved.ok()) << saved.error().message;
    auto after = settings::read_config_json(read(machine_file()));
    EXPECT_EQ(after.ok() ? after->host_name : after.error().message, "new-name");
    EXPECT_EQ(read(log).find(passed_over) != std::string::npos, c.logged) << read(log);
    EXPECT_NE(member->run([&] { return ::open(service_lock.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0);
    test_support::LocalUser::end(holder);
  }
}

// A member of the access group plants a folder, a link or a FIFO under the name of the privileged
// processes' lock before their first save: it is put out of the way for a lock file as a planted
// file is replaced, the log says so, and two privileged saves at once (the node service's rename
// while an install saves) keep both changes: the second waits for the first.
TEST_F(ConfigStoreTest, PlantedPrivilegedLockNamesAreReplaced) {
  const fs::path folder = machine_file().parent_path();
  auto member = access_group_member(folder);
  if (!member) GTEST_SKIP() << "needs root and useradd to make a member of the access group";
  const fs::path log = folder / "quillmere.log";
  const std::string service_lock = machine_file().string() + ".service-lock";
  const std::string mine = (folder / "mine").string();
  const struct Case {
    const char* name;
    std::function<int()> plant;
    const char* item;  // as the log line tells it
  } cases[] = {
      {"a folder",
       [&] { return ::mkdir(service_lock.c_str(), 0777) == 0 && ::mkdir((service_lock + "/in").c_str(), 0777) == 0 ? 0 : 1; },
       "폴더"},
      {"a link", [&] { return ::symlink(mine.c_str(), service_lock.c_str()) == 0 ? 0 : 1; }, "심볼릭 링크"},
      {"a FIFO", [&] { return ::mkfifo(service_lock.c_str(), 0666) == 0 ? 0 : 1; }, "FIFO 같은 특수 파일"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    as_installed(machine_file(), log);
    ASSERT_EQ(member->run(c.plant), 0);

    // The second save starts once the first holds the lock (started before, so that it holds no
    // copy of the first's lock).
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t second = test_support::start_as(nullptr, [&] {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) return 2;
      return settings::update_config([](Config& config) {
               config.host_desc = "second";
               return core::Status();
             }).ok()
                 ? 0
                 : 1;
    });
    ::close(go[0]);
    ASSERT_GT(second, 0);
    {
      settings::ConfigLock first;
      Config loaded = settings::load_config(first);
      EXPECT_EQ(::write(go[1], "g", 1), 1);
      ::close(go[1]);
      // The second save must wait for this one; where it does not, it ends meanwhile.
      siginfo_t ended{};
      for (int i = 0; i < 150 && ended.si_pid == 0; ++i) {
        ::usleep(10'000);
        (void)::waitid(P_PID, static_cast<id_t>(second), &ended, WEXITED | WNOHANG | WNOWAIT);
      }
      loaded.host_name = "first";
      ASSERT_TRUE(settings::save_config_preferring_machine_checked(loaded).ok());
    }
    EXPECT_EQ(test_support::wait_for_exit(second), 0);
    auto after = settings::read_config_json(read(machine_file()));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->host_name, "first");
    EXPECT_EQ(after->host_desc, "second");
    const std::string said = "[app] 서비스 설정 잠금(config.json.service-lock) 자리에 uid " + std::to_string(member->uid()) +
                             " 계정이 둔 항목(" + c.item + ")을 ";
    const std::size_t line = read(log).find(said);
    ASSERT_NE(line, std::string::npos) << read(log);
    EXPECT_NE(read(log).find(" 이 계정의 잠금 파일을 만들었습니다\n", line), std::string::npos) << read(log);
    struct stat st {};
    ASSERT_EQ(::lstat(service_lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Someone else holding the lock (any user can take a shared lock on the machine-wide lock file)
// delays a save by the lock's wait at most: then the save fails and a load goes on.
TEST_F(ConfigStoreTest, LockHeldElsewhereIsWaitedForBoundedly) {
  write(user_file(), R"({"email":"a@b"})");  // no identity: the load would save it
  int other = ::open((user_file().string() + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  settings::ConfigLock lock;
  EXPECT_TRUE(lock.timed_out());
  EXPECT_EQ(lock.check().error().message, "설정 파일을 다른 프로그램이 잠그고 있어 저장하지 못했습니다");
  EXPECT_EQ(settings::load_config(lock).email, "a@b");
  EXPECT_EQ(read(user_file()), R"({"email":"a@b"})");  // the repair waits for a later load
  ::close(other);
}

}  // namespace
