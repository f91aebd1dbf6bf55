#include "settings/shares.h"

#include <gtest/gtest.h>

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
  // A path equal but for letter case counts as the same share.
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "DOCS").string(), false).value_or("?"), "Docs");
  EXPECT_TRUE(c.drive_shares[0].read_only);
  EXPECT_EQ(c.drive_shares.size(), 1u);

  EXPECT_EQ(settings::share_folder(c, docs + "/", false).value(), "Docs (2)");  // another path text
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "sub" / "docs").string(), true).value(), "docs (3)");
  EXPECT_EQ(settings::share_folder(c, "/", false).value(), "저장소");

  auto missing = settings::share_folder(c, "", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "'' 폴더가 없습니다");
  EXPECT_EQ(settings::share_folder(c, (dir.path() / "nope").string(), false).error().message,
            "'" + (dir.path() / "nope").string() + "' 폴더가 없습니다");

  fs::remove(dir.path() / "sub" / "docs");
  auto names = settings::collect_share_names(c);
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "Docs (2)", "저장소"}));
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
