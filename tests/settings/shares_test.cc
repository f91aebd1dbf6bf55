#include "settings/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/unicode.h"

#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

TEST(Shares, ShareFolderCleansNamesAndReuses) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "Docs");
  fs::create_directories(dir.path() / "DOCS");
  fs::create_directories(dir.path() / "sub" / "docs");
  settings::Config c;
  const std::string docs = (dir.path() / "Docs").string();

  EXPECT_EQ(settings::share_folder(c, "  \"" + docs + "\"  ", false).value(), "Docs");
  ASSERT_EQ(c.drive_shares.size(), 1u);
  EXPECT_EQ(c.drive_shares[0].path, docs);

  c.drive_shares[0].read_only = true;
  // The same text is the same share; another letter case is another folder here, and the same
  // one on Windows.
  EXPECT_EQ(settings::share_folder(c, docs, false).value_or("?"), "Docs");
  EXPECT_TRUE(c.drive_shares[0].read_only);
  EXPECT_EQ(c.drive_shares.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "DOCS").string(), false).value_or("?"), "Docs");
  std::vector<std::string> shared = {"Docs"};
#else
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "DOCS").string(), false).value_or("?"), "DOCS (2)");
  std::vector<std::string> shared = {"Docs", "DOCS (2)"};
#endif

  EXPECT_EQ(settings::share_folder(c, docs + "/", false).value(), "Docs");  // the same folder
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "sub" / "docs").string(), true).value(),
            "docs (" + std::to_string(shared.size() + 1) + ")");
  // A root is named after its drive on Windows; the Linux root has no name of its own.
#ifdef _WIN32
  const std::string root = fs::absolute("/").root_name().string().substr(0, 1);
#else
  const std::string root = "저장소";
#endif
  EXPECT_EQ(settings::share_folder(c, "/", false).value(), root);

  auto missing = settings::share_folder(c, "", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "'' 폴더가 없습니다");
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "nope").string(), false).error().message,
            "'" + (dir.path() / "nope").string() + "' 폴더가 없습니다");

  fs::remove(dir.path() / "sub" / "docs");
  auto names = settings::collect_share_names(c);
  shared.push_back(root);
  EXPECT_EQ(names, shared);
}

#ifdef _WIN32
// Windows names one folder in many forms ("c:\x" after "C:\x", other letter case, a trailing
// separator, forward slashes, the long-path prefix): each is the first share again.
TEST(Shares, OneFolderInItsWindowsFormsIsOneShare) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / core::utf8_path("공유 Docs");
  fs::create_directories(folder);
  settings::Config c;
  const std::string docs = core::path_utf8(folder);
  ASSERT_EQ(settings::share_folder(c, docs, false).value_or("?"), "공유 Docs");
  ASSERT_EQ(docs[1], ':');
  std::string drive_lower = docs, slashes = docs;
  drive_lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(docs[0])));
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  const std::string forms[] = {drive_lower, core::ascii_upper(docs), core::ascii_lower(docs), docs + "\\",
                               slashes, "\\\\?\\" + docs};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(settings::share_folder(c, form, false).value_or("?"), "공유 Docs");
  }
  EXPECT_EQ(c.drive_shares.size(), 1u);
  // A folder first shared through the long-path prefix is stored in the plain form.
  settings::Config prefixed;
  EXPECT_EQ(settings::share_folder(prefixed, "\\\\?\\" + docs, false).value_or("?"), "공유 Docs");
  ASSERT_EQ(prefixed.drive_shares.size(), 1u);
  EXPECT_EQ(prefixed.drive_shares[0].path, docs);
}
#endif

// A relative text is stored absolute (so every process finds the same folder); a relative path
// stored by an older version is never served.
TEST(Shares, RelativeFoldersAreStoredAbsolute) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "work" / "docs");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path() / "work");
  settings::Config c;
  c.drive_shares.push_back({"Old", "docs", false});
  const std::pair<const char*, const char*> cases[] = {
      {"docs", "work/docs"}, {"./docs/", "work/docs"}, {"../work/./docs", "work/docs"}, {".", "work"}};
  for (auto [text, stored] : cases) {
    SCOPED_TRACE(text);
    auto name = settings::share_folder(c, text, false);
    ASSERT_TRUE(name.ok());
    auto share = std::find_if(c.drive_shares.begin(), c.drive_shares.end(), [&](const auto& s) { return s.name == *name; });
    ASSERT_NE(share, c.drive_shares.end());
    EXPECT_EQ(share->path, (dir.path() / fs::path(stored).make_preferred()).string());
  }
  fs::current_path(cwd);
  EXPECT_EQ(c.drive_shares.size(), 3u);  // "./docs/" and "../work/./docs" are the first one again
  EXPECT_EQ(settings::collect_share_names(c), (std::vector<std::string>{"docs", "work"}));
  // An absolute text is worked out too: the share is the folder, named after it, with no ".." kept.
  auto parent = settings::share_folder(c, (dir.path() / "work" / "docs" / "..").string(), false);
  EXPECT_EQ(parent.value_or(""), "work");
  EXPECT_EQ(c.drive_shares.size(), 3u);
  // A ".." after a link leads where the link's target lies (the C++ library makes no links on
  // Windows).
#ifndef _WIN32
  fs::create_directories(dir.path() / "elsewhere" / "inner");
  fs::create_directory_symlink(dir.path() / "elsewhere" / "inner", dir.path() / "work" / "jump");
  auto through = settings::share_folder(c, (dir.path() / "work" / "jump" / "..").string(), false);
  EXPECT_EQ(through.value_or(""), "elsewhere");
  EXPECT_EQ(c.drive_shares.back().path, fs::canonical(dir.path() / "elsewhere").string());
#endif
}

TEST(Shares, StorageNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "저장소"},      {"  \"*?  ", "저장소"},       {"@@home", "저장소 home"},
      {"@", "저장소 "},    {"notes. ", "notes"},        {"a/b:c", "abc"},
      {"x\x01y", "xy"},    {" Google Drive ", "Google Drive"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(settings::sanitize_storage_name(in), out);
  }
  EXPECT_EQ(settings::unique_storage_name("OneDrive", {"onedrive", "ONEDRIVE (2)"}), "OneDrive (3)");
}

}  // namespace
