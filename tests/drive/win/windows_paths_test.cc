// A share on Windows: the names Windows would turn into a device or another file are refused, and
// a share's own files are found whatever the letter case of the path the system reports.
#include <gtest/gtest.h>

#include <fstream>

#include "core/path_text.h"
#include "core/unicode.h"
#include "drive/share_storage.h"
#include "drive/storage_text.h"
#include "platform/file_util.h"
#include "platform/local_files.h"
#include "settings/shares.h"
#include "support/temp_env.h"

namespace {

TEST(WindowsSharePaths, NamesWindowsWouldAlterAreRefused) {
  for (const char* path : {"CON", "docs/nul.txt", "aux", "COM1", "lpt9.log", "prn ", "conin$", "docs/a.", "b "}) {
    SCOPED_TRACE(path);
    auto split = drive::split_storage_path(path);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().message, "허용되지 않는 경로입니다");
  }
  for (const char* path : {"console", "com10", "lpt", "nul-list.txt", "docs/a.b", ".hidden"})
    EXPECT_TRUE(drive::split_storage_path(path).ok()) << path;
}

TEST(WindowsSharePaths, ShareFilesAreFoundWriteReadAndListed) {
  test_support::TempDir dir;
  const auto folder = dir.path() / core::utf8_path("문서");
  std::filesystem::create_directories(folder / "Sub");
  std::ofstream(folder / "Sub" / "a.txt") << "hello";
  drive::ShareStorage storage({{"Docs", folder, false}});
  auto entry = storage.stat("Docs/sub/A.TXT");  // Windows names ignore letter case
  ASSERT_TRUE(entry.ok()) << entry.error().message;
  EXPECT_EQ(entry->size, 5u);
  drive::StringReader body("새 파일");
  ASSERT_TRUE(storage.write("Docs/Sub/새.txt", body, std::nullopt).ok());
  auto list = storage.list("Docs/Sub");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(storage.stat("Docs/Sub/CON").ok());
}

// A share whose own folder lies more than 300 characters deep, counted as Windows counts them (in
// UTF-16 units): without the long-name prefix Windows refuses names from 260 characters on, and new
// folders from 248; the share's folder is found as the system names it past that too (under Wine,
// whose GetFinalPathNameByHandleW stops at 260, through the name it gives the folder itself).
TEST(WindowsSharePaths, AShareDeeperThanTheSystemsLimitIsServed) {
  test_support::TempDir dir;
  const std::filesystem::path top = dir.path() / "deep";
  std::filesystem::path folder = top;
  while (core::utf16_length(core::path_utf8(folder)) <= 300) folder /= core::utf8_path("긴 폴더 이름 0123456789");
  ASSERT_TRUE(platform::create_dirs(folder / "Sub").ok()) << core::utf16_length(core::path_utf8(folder));
  auto real = platform::real_path(folder);
  ASSERT_TRUE(real.ok()) << real.error().message;
  EXPECT_TRUE(core::same_path(*real, folder)) << core::path_utf8(*real);
  settings::Config config;
  auto shared = settings::share_folder(config, core::path_utf8(folder), false);
  ASSERT_TRUE(shared.ok()) << shared.error().message;
  ASSERT_EQ(config.drive_shares.size(), 1u);
  const settings::ShareConf& share = config.drive_shares[0];
  drive::ShareStorage storage({{share.name, core::utf8_path(share.path), share.read_only}});
  const std::string root = *shared;

  drive::StringReader body("hello");
  ASSERT_TRUE(storage.write(root + "/Sub/a.txt", body, std::nullopt).ok());
  EXPECT_EQ(drive_test::read_text(storage, root + "/Sub/a.txt"), "hello");
  auto entry = storage.stat(root + "/Sub/a.txt");
  ASSERT_TRUE(entry.ok()) << entry.error().message;
  EXPECT_EQ(entry->size, 5u);
  ASSERT_TRUE(storage.mkdir(root + "/Sub/" + std::string(40, 'n')).ok());
  ASSERT_TRUE(storage.rename(root + "/Sub/a.txt", root + "/Sub/" + std::string(40, 'n') + "/b.txt").ok());
  auto list = storage.list(root + "/Sub");
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(drive_test::read_text(storage, root + "/Sub/" + std::string(40, 'n') + "/b.txt"), "hello");
  ASSERT_TRUE(storage.remove(root + "/Sub").ok());
  EXPECT_FALSE(storage.stat(root + "/Sub").ok());
  EXPECT_TRUE(platform::remove_tree(top).ok());
}

}  // namespace
