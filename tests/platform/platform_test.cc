#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;

TEST(KnownFolders, UnsetOrInvalidTextGivesNothing) {
  test_support::ScopedEnv env("ProgramData", std::nullopt);
  EXPECT_FALSE(platform::program_data_dir().has_value());
  test_support::ScopedEnv bad("ProgramData", std::string("\xFF\xFE"));
  EXPECT_FALSE(platform::program_data_dir().has_value());
  test_support::ScopedEnv good("ProgramData", std::string("/x/y"));
  EXPECT_EQ(platform::program_data_dir().value(), fs::path("/x/y"));
  EXPECT_FALSE(platform::program_path().empty());
}

TEST(FileUtil, AtomicWriteReplacesAndKeepsNoTemporaries) {
  test_support::TempDir dir;
  auto file = dir.path() / "a" / "b.json";
  ASSERT_TRUE(platform::create_dirs(file.parent_path(), 0700).ok());
  struct stat st;
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(platform::write_file_atomic(file, "one", 0600).ok());
  ASSERT_TRUE(platform::write_file_atomic(file, "two!", 0600).ok());
  EXPECT_EQ(platform::read_file(file).value(), "two!");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(platform::read_file(dir.path() / "missing").error().kind, core::ErrorKind::NotFound);
  EXPECT_FALSE(platform::read_file(dir.path()).ok());
}

TEST(FileUtil, LockSerialisesReadModifyWrite) {
  test_support::TempDir dir;
  auto file = dir.path() / "count";
  ASSERT_TRUE(platform::write_file_atomic(file, "0").ok());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          platform::FileLock lock(dir.path() / "count.lock");
          ASSERT_TRUE(lock.held());
          int n = std::stoi(platform::read_file(file).value());
          ASSERT_TRUE(platform::write_file_atomic(file, std::to_string(n + 1)).ok());
        }
      });
  }
  EXPECT_EQ(platform::read_file(file).value(), "200");
}

TEST(Registry, ValuesKeysAndCase) {
  test_support::TempDir dir;
  test_support::ScopedEnv env("QUILLMERE_REGISTRY_DIR", dir.path().string());
  const char* vdd = "SOFTWARE\\Quillmere\\vdd";
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, std::string(vdd) + "\\2", "width", std::uint32_t{1920}).ok());
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, std::string(vdd) + "\\3", "width", std::uint32_t{800}).ok());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "", std::string("URL:x")).ok());

  auto w = Registry::get(Hive::LocalMachine, "software\\QUILLMERE\\vdd\\2", "WIDTH");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::get<std::uint32_t>(w->value()), 1920u);
  EXPECT_EQ(std::get<std::string>(Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere", "")->value()),
            "URL:x");
  EXPECT_FALSE(Registry::get(Hive::CurrentUser, vdd, "width")->has_value());
  EXPECT_EQ(Registry::subkeys(Hive::LocalMachine, vdd).value(), (std::vector<std::string>{"2", "3"}));

  ASSERT_TRUE(Registry::delete_key(Hive::LocalMachine, std::string(vdd) + "\\3").ok());
  EXPECT_FALSE(Registry::key_exists(Hive::LocalMachine, std::string(vdd) + "\\3").value());
  EXPECT_TRUE(Registry::key_exists(Hive::LocalMachine, vdd).value());
  ASSERT_TRUE(Registry::delete_value(Hive::LocalMachine, std::string(vdd) + "\\2", "Width").ok());
  EXPECT_FALSE(Registry::get(Hive::LocalMachine, std::string(vdd) + "\\2", "width")->has_value());
  EXPECT_TRUE(Registry::delete_key(Hive::LocalMachine, "SOFTWARE\\Nothing").ok());
}

TEST(Net, LocalAddressIsDottedDecimalOrEmpty) {
  auto ip = platform::local_ip_address();
  if (!ip.empty()) {
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
  }
}

}  // namespace
