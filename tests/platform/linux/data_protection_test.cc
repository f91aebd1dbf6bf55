#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/logical_drives.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

class DataProtection : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "alice").string()};
};

TEST_F(DataProtection, RoundTripInAPrivateKeyFile) {
  auto blob = platform::protect_data("refresh-token");
  ASSERT_TRUE(blob.ok()) << blob.error().message;
  EXPECT_TRUE(blob->starts_with("QMDP1"));
  EXPECT_EQ(blob->find("refresh-token"), std::string::npos);
  EXPECT_EQ(platform::unprotect_data(*blob).value_or("?"), "refresh-token");
  EXPECT_NE(platform::protect_data("refresh-token").value_or(""), *blob);  // a fresh nonce each time
  EXPECT_EQ(platform::unprotect_data(platform::protect_data("").value_or("")).value_or("?"), "");

  const fs::path key = *platform::data_protection_key_path();
  EXPECT_EQ(key, dir.path() / "alice" / "Quillmere" / "data-protection" / "user.key");
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtection, RefusesChangedBlobsAndOtherKeys) {
  const std::string blob = platform::protect_data("secret").value();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    SCOPED_TRACE(i);
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(platform::unprotect_data(changed).ok());
  }
  EXPECT_FALSE(platform::unprotect_data(blob.substr(0, blob.size() - 1)).ok());
  EXPECT_FALSE(platform::unprotect_data(blob + "x").ok());

  // Another user's key, and no key at all: never opens, and no key is made for it.
  test_support::ScopedEnv bob("LOCALAPPDATA", (dir.path() / "bob").string());
  EXPECT_FALSE(platform::unprotect_data(blob).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "bob"));
  ASSERT_TRUE(platform::protect_data("x").ok());
  EXPECT_FALSE(platform::unprotect_data(blob).ok());
}

TEST_F(DataProtection, OneKeyWhenManyMakeItAtOnce) {
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (auto& blob : blobs) threads.emplace_back([&blob] { blob = platform::protect_data("same").value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) EXPECT_EQ(platform::unprotect_data(blob).value_or("?"), "same");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "alice" / "Quillmere" / "data-protection"), {}), 1);
}

TEST_F(DataProtection, RefusesAKeyOthersCanRead) {
  const std::string blob = platform::protect_data("secret").value();
  const fs::path key = *platform::data_protection_key_path();
  ::chmod(key.c_str(), 0644);
  EXPECT_FALSE(platform::unprotect_data(blob).ok());
  EXPECT_FALSE(platform::protect_data("secret").ok());
}

TEST(LogicalDrives, LettersFromTheVariable) {
  {
    test_support::ScopedEnv unset("QUILLMERE_LOGICAL_DRIVES", std::nullopt);
    EXPECT_EQ(platform::logical_drive_mask(), 1u << 2);
  }
  test_support::ScopedEnv set("QUILLMERE_LOGICAL_DRIVES", "cDg-Z");
  EXPECT_EQ(platform::logical_drive_mask(), (1u << 2) | (1u << 3) | (1u << 6) | (1u << 25));
}

}  // namespace
