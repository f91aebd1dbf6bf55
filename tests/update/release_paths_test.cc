#include "update/release_paths.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(ReleasePaths, ComparisonForm) {
  const std::pair<std::string, std::string> cases[] = {
      {" C:/Program Files/Quillmere// ", "c:\\program files\\quillmere"},
      {"a//b", "a\\\\b"},
      {"//\\/", ""},
      {" \t/\\ ", ""},
      {"/ /", "\\ "},
      {"\u00A0D:\\ÄB\\.\\..\\x\u3000", "d:\\äb\\.\\..\\x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_path_separators(in), out);
  }
}

TEST(ReleasePaths, InstallClasses) {
  struct Case {
    const char* folder;
    const char* program_files;
    const char* local;
    InstallScope scope;
  };
  const Case cases[] = {
      {"C:\\PROGRAM FILES\\Quillmere\\", "C:\\Program Files", "", InstallScope::PerComputer},
      {"C:\\Program Files\\Quillmere\\bin", "C:\\Program Files", "", InstallScope::Portable},
      {"C:\\Program Files\\Quillmere", "", "", InstallScope::Portable},
      {"C:\\Program Files\\Quillmere", "  ", "", InstallScope::Portable},
      {"L\\Quillmere\\app", "", "L", InstallScope::PerUser},
      {"l/quillmere/APP/", "", "L\\", InstallScope::PerUser},
      {"L\\Quillmere", "", "L", InstallScope::Portable},
      {"", "C:\\Program Files", "L", InstallScope::Unknown},
      {" / ", "", "", InstallScope::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(install_scope_text(classify_install_path(c.folder, c.program_files, c.local)),
              install_scope_text(c.scope));
  }
  EXPECT_FALSE(path_equals_joined("x\\quillmere\\sub", "X", "Quillmere"));
}

TEST(ReleasePaths, SafeRelativePaths) {
  for (std::string_view safe : {"bin/x.dll", "..a/b", ".config", "a b/\tc", "quillmere.exe"}) {
    SCOPED_TRACE(safe);
    EXPECT_TRUE(is_safe_relative_path(safe));
  }
  for (std::string_view unsafe : {"", "/x", "a\\b", "C:x", "a/./b", "a/../b", "a/", "a//b", "..", ".", "../x"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_FALSE(is_safe_relative_path(unsafe));
  }
  // A NUL byte would cut the path short in every system call.
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0/../../x", 10)));
}

TEST(ReleasePaths, StoreAddresses) {
  const std::string sha(64, 'a');
  EXPECT_EQ(chunk_path("ab" + sha.substr(2)), "chunks/sha256/ab/ab" + sha.substr(2) + ".bin");
  EXPECT_EQ(chunk_path("x"), "chunks/sha256/x/x.bin");
  EXPECT_TRUE(cdn_mirror_url("o/r", "main", "p/q.json").ends_with("/gh/o/r@main/p/q.json"));
  EXPECT_TRUE(cdn_mirror_url("o/r", "main", "p").starts_with("https://"));
  EXPECT_TRUE(raw_mirror_url("o/r", "c0ffee", "p/q.json").ends_with("/o/r/c0ffee/p/q.json"));
  EXPECT_TRUE(raw_mirror_url("o/r", "main", "p").starts_with("https://"));
}

}  // namespace
}  // namespace update
