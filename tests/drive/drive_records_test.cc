#include "drive/drive_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "platform/file_util.h"
#include "settings/config_store.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using drive::SavedStorage;

class DriveRecords : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  test_support::ScopedEnv local_app_data{"LOCALAPPDATA", (dir.path() / "lad").string()};
  test_support::ScopedEnv drives{"QUILLMERE_LOGICAL_DRIVES", "C"};
  test_support::ScopedEnv google_secret{"QUILLVAULT_GOOGLE_CLIENT_SECRET", std::nullopt};

  static settings::StorageConf storage(const std::string& name, const std::string& kind, const std::string& path,
                                       char32_t letter = U'\0') {
    settings::StorageConf s;
    s.name = name;
    s.kind = kind;
    s.path = path;
    s.letter = letter;
    return s;
  }
};

TEST_F(DriveRecords, NamesAndLetters) {
  struct Case {
    const char* what;
    const char* drives_in_use;
    std::vector<settings::StorageConf> existing;
    char32_t drive_letter;
    const char* kind;
    const char* account;
    SavedStorage saved;
  };
  const Case cases[] = {
      {"first of each", "C", {}, U'\0', "google", "a@x", {"Google Drive", U'G'}},
      {"onedrive", "C", {}, U'\0', "onedrive", "a@x", {"OneDrive", U'O'}},
      {"G in use", "CG", {}, U'\0', "google", "a@x", {"Google Drive", U'Z'}},
      {"G held by a storage", "C", {storage("Google Drive", "google", "a@x", U'G')}, U'\0', "google", "b@x",
       {"Google Drive (b@x)", U'Z'}},
      {"never the settings' drive letter", "CG", {}, U'Z', "google", "a@x", {"Google Drive", U'Y'}},
      {"D to Z all in use", "CDEFGHIJKLMNOPQRSTUVWXYZ", {}, U'\0', "google", "a@x", {"Google Drive", U'\0'}},
      {"numbered", "C",
       {storage("google drive", "onedrive", "q"), storage("GOOGLE DRIVE (b@x)", "onedrive", "r")}, U'\0', "google", "b@x",
       {"Google Drive (b@x) (2)", U'G'}},
      {"account cleaned", "C", {storage("OneDrive", "onedrive", "q", U'O')}, U'\0', "onedrive", "me: <x>",
       {"OneDrive (me x)", U'Z'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScopedEnv in_use("QUILLMERE_LOGICAL_DRIVES", c.drives_in_use);
    settings::Config config;
    config.drive_storages = c.existing;
    config.drive_letter = c.drive_letter;
    EXPECT_EQ(drive::add_cloud_storage(config, c.kind, c.account, "s3cret"), c.saved);
    ASSERT_EQ(config.drive_storages.size(), c.existing.size() + 1);
    const settings::StorageConf& added = config.drive_storages.back();
    EXPECT_EQ(added.id.size(), 10u);
    EXPECT_EQ(added.path, c.account);
    EXPECT_EQ(added.user, c.account);
    EXPECT_EQ(added.secret, "s3cret");
    EXPECT_TRUE(added.in_quillvault);
    EXPECT_EQ(added.provider, std::string(c.kind) == "google" ? "google-drive" : "onedrive");
  }
}

TEST_F(DriveRecords, SameAccountInAnotherCaseKeepsTheRecord) {
  settings::Config config;
  (void)drive::add_cloud_storage(config, "google", "Me@Example.com", "old");
  const settings::StorageConf first = config.drive_storages[0];
  EXPECT_EQ(drive::add_cloud_storage(config, "google", "me@example.COM", "new"), (SavedStorage{"Google Drive", U'G'}));
  ASSERT_EQ(config.drive_storages.size(), 1u);
  settings::StorageConf expected = first;
  expected.secret = "new";
  EXPECT_EQ(config.drive_storages[0], expected);
  // Another kind with the same account is another storage.
  EXPECT_EQ(drive::add_cloud_storage(config, "onedrive", "Me@Example.com", "x").name, "OneDrive");
}

TEST_F(DriveRecords, SaveWritesTheFileThatLoadReadsOrFails) {
  auto saved = drive::save_cloud_storage("google", "a@x", "s1");
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(*saved, (SavedStorage{"Google Drive", U'G'}));
  test_support::ScopedEnv full("QUILLMERE_LOGICAL_DRIVES", "CDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(drive::save_cloud_storage("onedrive", "a@x", "s2").value_or({}), (SavedStorage{"OneDrive", U'\0'}));
  const settings::Config loaded = settings::load_config();
  ASSERT_EQ(loaded.drive_storages.size(), 2u);
  EXPECT_EQ(loaded.drive_storages[0].secret, "s1");
  EXPECT_EQ(loaded.drive_storages[1].letter, U'\0');
  EXPECT_THAT(platform::read_file(settings::config_path()).value_or(""), ::testing::HasSubstr(R"("letter": "\u0000")"));

  // Settings that cannot be written: the failure is the result.
  std::ofstream(dir.path() / "blocker") << "x";
  test_support::ScopedEnv blocked("APPDATA", (dir.path() / "blocker" / "sub").string());
  EXPECT_FALSE(drive::save_cloud_storage("google", "b@x", "s3").ok());
}

TEST_F(DriveRecords, StoredSecretsAreProtected) {
  auto secret = drive::protect_secret("refresh-token-1");
  ASSERT_TRUE(secret.ok()) << secret.error().message;
  ASSERT_TRUE(drive::save_cloud_storage("google", "a@x", *secret).ok());
  const std::string file = platform::read_file(settings::config_path()).value_or("");
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr("refresh-token-1")));
  const std::string stored = settings::load_config().drive_storages.at(0).secret;
  EXPECT_THAT(core::base64_decode(stored).value_or(""), ::testing::Not(::testing::HasSubstr("refresh-token-1")));
  EXPECT_EQ(drive::unprotect_secret(stored), "refresh-token-1");

  // Plain base64 (what a fallback would have stored), a changed text, or no base64 at all: empty.
  std::string changed = stored;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  for (const std::string& text : {core::base64_encode("refresh-token-1"), changed, std::string("not base64!"), std::string()})
    EXPECT_EQ(drive::unprotect_secret(text), "") << text;

  // Without a local data folder there is no key: nothing to store (DPAPI keeps its key with the
  // Windows account, which always has one).
#ifndef _WIN32
  test_support::ScopedEnv no_home("HOME", std::nullopt);
  test_support::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  test_support::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_FALSE(drive::protect_secret("x").ok());
#endif
}

TEST_F(DriveRecords, FreeLettersSkipReservedOnes) {
  test_support::ScopedEnv in_use("QUILLMERE_LOGICAL_DRIVES", "CDEFGHIJKLMNOPQRSTUV");
  EXPECT_EQ(drive::free_drive_letters(), (std::vector<char32_t>{U'W', U'X', U'Y', U'Z'}));
  auto& reserved = drive::reserved_drive_letters();
  {
    std::lock_guard guard(reserved.lock);
    reserved.letters.insert(U'X');
  }
  EXPECT_EQ(drive::free_drive_letters(), (std::vector<char32_t>{U'W', U'Y', U'Z'}));
  std::lock_guard guard(reserved.lock);
  reserved.letters.clear();
}

TEST_F(DriveRecords, GoogleClientSecretFromTheFirstThatHasOne) {
  EXPECT_EQ(drive::find_google_client_secret(), "");
  settings::Config config = settings::load_config();
  config.google_client_secret = drive::protect_secret(" from settings ").value();
  settings::save_config(config);
  EXPECT_EQ(drive::find_google_client_secret(), " from settings ");

  const fs::path file = dir.path() / "pd" / "Quillmere" / "google-desktop-secret";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "\xFF not text";
  EXPECT_EQ(drive::find_google_client_secret(), " from settings ");
  std::ofstream(file) << "  \n from file \n";
  EXPECT_EQ(drive::find_google_client_secret(), "from file");

  test_support::ScopedEnv blank("QUILLVAULT_GOOGLE_CLIENT_SECRET", " \t ");
  EXPECT_EQ(drive::find_google_client_secret(), "from file");
  test_support::ScopedEnv set("QUILLVAULT_GOOGLE_CLIENT_SECRET", " from env ");
  EXPECT_EQ(drive::find_google_client_secret(), "from env");
}

}  // namespace
