#include "core/path_text.h"

#include <gtest/gtest.h>

namespace {

// Windows' rule is a pure function of the texts: the forms that name one folder give one key.
TEST(PathText, WindowsFormsOfOneFolder) {
  const std::pair<const char*, const char*> same[] = {
      {"c:\\x", "C:\\x"},
      {"C:\\Users\\Kim", "c:\\USERS\\kim"},
      {"C:\\x\\", "C:\\x"},
      {"C:\\x\\\\\\", "C:\\x"},
      {"C:/x/y", "C:\\x\\y"},
      {"C://x//y", "C:\\x\\y"},
      {"\\\\?\\C:\\x", "C:\\x"},
      {"\\\\?\\c:\\x\\", "C:\\X"},
      {"\\\\.\\C:\\x", "C:\\x"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\SERVER\\share\\x"},
      {"//server/share/x/", "\\\\server\\share\\x"},
      {"C:\\x\\.\\y\\..\\z", "C:\\x\\z"},
      {"C:\\..\\x", "C:\\x"},
      {"\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"C:\\", "c:/"},
      {"C:\\사용자 폴더\\Émile", "c:\\사용자 폴더\\émile"},
      {"C:\\ΑΒΓ", "c:\\αβγ"},
  };
  for (auto [a, b] : same) {
    SCOPED_TRACE(std::string(a) + " | " + b);
    EXPECT_EQ(core::windows_path_key(a), core::windows_path_key(b));
  }
  const std::pair<const char*, const char*> different[] = {
      {"C:\\x", "C:\\x y"},
      {"C:\\x", "D:\\x"},
      {"C:\\x", "C:x"},                 // x in the drive's current folder
      {"C:\\", "C:"},
      {"C:\\straße", "C:\\STRASSE"},    // the volumes' table maps one unit to one unit
      {"C:\\x\\y", "C:\\x"},
      {"\\\\server\\a", "\\\\server\\b"},
  };
  for (auto [a, b] : different) {
    SCOPED_TRACE(std::string(a) + " | " + b);
    EXPECT_NE(core::windows_path_key(a), core::windows_path_key(b));
  }
  EXPECT_EQ(core::windows_path_key("\\\\?\\c:/사용자 폴더//docs\\"), "C:\\사용자 폴더\\DOCS");
}

// Windows drops the dots and spaces at a name's end before it asks the volume: "docs." and "docs "
// open "docs". A name on the way loses one dot only, and one the separator ends keeps its spaces.
TEST(PathText, WindowsTrimsTrailingDotsAndSpaces) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"C:\\docs.", "C:\\DOCS"},
      {"C:\\docs ", "C:\\DOCS"},
      {"C:\\docs. . ..", "C:\\DOCS"},
      {"C:\\a\\docs.\\", "C:\\A\\DOCS"},
      {"C:\\a.\\b", "C:\\A\\B"},
      {"C:\\a..\\b", "C:\\A..\\B"},
      {"C:\\...\\b", "C:\\...\\B"},
      {"C:\\a \\b", "C:\\A \\B"},
      {"C:\\a\\b \\", "C:\\A\\B "},
      {"C:\\a\\...", "C:\\A"},
      {"\\\\server\\share\\docs.", "\\\\SERVER\\SHARE\\DOCS"},
      {"\\\\.\\C:\\docs.", "C:\\DOCS"},
      {"\\\\?\\C:\\docs.", "C:\\DOCS."},  // handed to the volume as written
      {"\\\\?\\C:\\a.\\docs ", "C:\\A.\\DOCS "},
      {"C:\\사용자 폴더 .", "C:\\사용자 폴더"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core::windows_path_key(c.path), c.key);
  }
#ifdef _WIN32
  EXPECT_TRUE(core::same_path_text("C:\\Users\\Kim\\docs.", "c:\\users\\kim\\DOCS"));
#endif
}

// The rule of the system the program runs on.
TEST(PathText, SystemRule) {
  EXPECT_TRUE(core::same_path_text("/a//b/", "/a/b"));
  EXPECT_TRUE(core::same_path_text("/a/./b", "/a/b"));
  EXPECT_FALSE(core::same_path_text("/a/b/c", "/a/b"));
#ifdef _WIN32
  EXPECT_TRUE(core::same_path_text("c:\\x", "C:\\X\\"));
  EXPECT_TRUE(core::same_path_text("\\\\?\\C:\\x", "c:/x"));
#else
  EXPECT_FALSE(core::same_path_text("/a/B", "/a/b"));
  EXPECT_FALSE(core::same_path_text("/a\\b", "/a/b"));  // a backslash is part of a name here
#endif
}

}  // namespace
