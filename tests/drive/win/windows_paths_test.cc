// A share on Windows: the names Windows would turn into a device or another file are refused, and
// a share's own files are found whatever the letter case of the path the system reports.
#include <gtest/gtest.h>

#include <fstream>

#include "core/unicode.h"
#include "drive/share_storage.h"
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

}  // namespace
