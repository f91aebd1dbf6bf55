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
