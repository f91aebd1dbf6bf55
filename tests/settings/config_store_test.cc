#include "settings/config_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/helpers.h"
#include "platform/file_util.h"
#include "platform/local_groups.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using settings::Config;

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

TEST_F(ConfigStoreTest, NoFileGivesDefaultsAndCreatesNothing) {
  Config c = settings::load_config();
  EXPECT_EQ(c.owner_key.size(), 32u);
  EXPECT_EQ(settings::config_path(), user_file());
  EXPECT_FALSE(fs::exists(dir.path() / "ad"));
  EXPECT_FALSE(fs::exists(dir.path() / "pd"));
}

TEST_F(ConfigStoreTest, PlaceOfTheFile) {
  fs::create_directories(machine_file());  // a folder of that name does not count
  EXPECT_EQ(settings::config_path(), user_file());
  fs::remove(machine_file());
  write(machine_file(), "{}");
  EXPECT_EQ(settings::config_path(), machine_file());
  {
    // Not even a home folder: the working folder; a ProgramData that is not text: no machine file.
    test_support::ScopedEnv no_pd("ProgramData", std::string("\xFF"));
    test_support::ScopedEnv no_ad("APPDATA", std::nullopt);
    test_support::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(settings::config_path(), fs::path(".") / "Quillmere" / "config.json");
    EXPECT_FALSE(settings::machine_config_path().has_value());
    EXPECT_EQ(settings::save_machine_config(Config{}).error().message, "ProgramData 폴더를 찾을 수 없습니다");
  }
}

TEST_F(ConfigStoreTest, LoadRepairsOnlyTheReturnedRecord) {
  std::string text = R"({"peer_id":"P","device_id":"D","owner_key":")" + std::string(32, 'k') +
                     R"(","server_url":"ftp://bad","host_choice_made":false,"host_enabled":false})";
  write(user_file(), text);
  Config c = settings::load_config();
  EXPECT_EQ(c.server_url, core::kDefaultServerUrl);
  EXPECT_TRUE(c.host_enabled);
  EXPECT_EQ(read(user_file()), text);  // nothing to save: the file keeps its values
}

TEST_F(ConfigStoreTest, OwnerKeyCountedInBytes) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(31, 'k'), true},   // too short: replaced and saved
      {std::string(32, 'k'), false},
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += "가"; return s; }(), false},  // 33 bytes
  };
  for (const auto& [key, replaced] : cases) {
    SCOPED_TRACE(key);
    std::string text = R"({"peer_id":"P","device_id":"D","owner_key":")" + key + "\"}";
    write(user_file(), text);
    Config c = settings::load_config();
    if (replaced) {
      EXPECT_EQ(c.owner_key.size(), 32u);
      EXPECT_NE(c.owner_key, key);
      EXPECT_EQ(settings::load_config().owner_key, c.owner_key);  // saved, so it stays
    } else {
      EXPECT_EQ(c.owner_key, key);
      EXPECT_EQ(read(user_file()), text);
    }
  }
}

TEST_F(ConfigStoreTest, MissingIdentityIsSavedOnce) {
  write(user_file(), R"({"email":"a@b"})");
  Config first = settings::load_config();
  Config second = settings::load_config();
  EXPECT_EQ(first.peer_id, second.peer_id);
  EXPECT_EQ(first.device_id, second.device_id);
  EXPECT_EQ(first.owner_key, second.owner_key);
  EXPECT_EQ(second.email, "a@b");
}

TEST_F(ConfigStoreTest, InvalidFileLoadsDefaultsAndIsNotRewritten) {
  write(user_file(), R"({"max_guests":-1})");
  Config c = settings::load_config();
  EXPECT_EQ(c.max_guests, 1u);
  EXPECT_EQ(read(user_file()), R"({"max_guests":-1})");
}

// One typo must not cost the token, the shares and the owner key: the file the reader refuses is
// left alone by loads and moved aside by the first save that would replace it.
TEST_F(ConfigStoreTest, UnreadableFileIsMovedAsideBeforeASave) {
  const fs::path bad = user_file().string() + ".bad";
  const fs::path log = dir.path() / "pd" / "Quillmere" / "quillmere.log";
  const std::string cases[] = {
      R"({"session_id":"tok","owner_key":"k" "oops"})",  // bad JSON
      "{\"session_id\":\"tok\xFF\"}",                     // not UTF-8
      R"({"session_id":"tok","max_guests":"2"})",         // a wrong type
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    write(user_file(), text);
    EXPECT_EQ(settings::load_config().session_id, "");
    EXPECT_EQ(read(user_file()), text);
    settings::set_window_color("n", 1);  // a save
    EXPECT_EQ(read(bad), text);          // the later bad file replaces the earlier copy
    EXPECT_EQ(settings::load_config().window_colors.count("n"), 1u);
    EXPECT_NE(read(log).find("[app] 읽을 수 없는 설정 파일을 config.json.bad 로 옮겼습니다: "), std::string::npos);
  }
  // A readable file is replaced as usual, and the copy stays.
  settings::set_window_color("m", 2);
  EXPECT_EQ(read(bad), cases[2]);
}

// The writer never makes a file its own reader refuses: such a save changes nothing.
TEST_F(ConfigStoreTest, TextThatIsNotUtf8IsNeverWritten) {
  Config c = settings::load_config();
  c.session_id = "tok";
  settings::save_config(c);
  const std::string before = read(user_file());
  c.email = "a\xFF";
  EXPECT_FALSE(settings::write_config_file(c).ok());
  settings::save_config(c);
  EXPECT_FALSE(settings::save_machine_config(c).ok());
  EXPECT_EQ(read(user_file()), before);
  EXPECT_FALSE(fs::exists(machine_file()));
  EXPECT_EQ(settings::load_config().session_id, "tok");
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

// In the data folder an install gave to the access group, a member may replace config.json with a
// file of any rights; every later save, root's above all, leaves the group's 0660 in the group, and
// an account outside the group reads neither the token nor the owner key.
TEST_F(ConfigStoreTest, MachineFileStaysWithTheAccessGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the access group and accounts";
  ASSERT_TRUE(platform::create_local_group(platform::kAccessGroup).ok());
  const gid_t group = *platform::local_group_id(platform::kAccessGroup);
  auto member = test_support::LocalUser::create({std::string(platform::kAccessGroup)});
  auto outsider = test_support::LocalUser::create();
  if (!member || !outsider) GTEST_SKIP() << "useradd could not make a test account";
  const fs::path folder = machine_file().parent_path();
  fs::create_directories(folder);
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  fs::permissions(dir.path() / "pd", static_cast<fs::perms>(0755));
  ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02770), 0);
  Config c;
  c.session_id = "machine-token";
  ASSERT_TRUE(settings::save_machine_config(c).ok());

  // The member plants a world-readable file of its own in the file's place.
  const std::string planted = machine_file().string() + ".planted";
  ASSERT_EQ(member->run([&] {
    int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, "{}", 2) != 2 || ::fchmod(fd, 0666) != 0) return 1;
    ::close(fd);
    return ::rename(planted.c_str(), machine_file().c_str()) == 0 ? 0 : 2;
  }), 0);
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

TEST_F(ConfigStoreTest, MachineWideSaves) {
  Config c = settings::load_config();
  EXPECT_EQ(settings::save_machine_config_if_present(c).value_or(""), "not per-computer");
  EXPECT_FALSE(fs::exists(machine_file()));
  auto written = settings::save_machine_config(c);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, machine_file());
  c.email = "machine@x";
  EXPECT_FALSE(settings::save_machine_config_if_present(c).has_value());
  EXPECT_EQ(settings::load_config().email, "machine@x");
  settings::save_config(c);  // the machine-wide file is in use now
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(ConfigStoreTest, WindowColors) {
  EXPECT_EQ(settings::window_color("n1"), settings::window_color("n1"));
  settings::set_window_color("n2", 0x12345678);
  EXPECT_EQ(settings::window_color("n2"), 0x345678u);
  Config c = settings::load_config();
  for (std::size_t i = 0; i < core::kWindowPalette.size(); ++i) c.window_colors["p" + std::to_string(i)] = core::kWindowPalette[i];
  settings::save_config(c);
  auto picked = settings::window_color("new");
  EXPECT_NE(std::find(core::kWindowPalette.begin(), core::kWindowPalette.end(), picked), core::kWindowPalette.end());
  EXPECT_EQ(settings::load_config().window_colors.at("new"), picked);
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

TEST_F(ConfigStoreTest, ConcurrentColourChangesAreAllKept) {
  settings::save_config(settings::load_config());
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) settings::set_window_color("n" + std::to_string(t * 10 + i), 1);
    });
  writers.clear();
  EXPECT_EQ(settings::load_config().window_colors.size(), 40u);
}

}  // namespace
