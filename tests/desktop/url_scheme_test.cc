#include "desktop/url_scheme.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.h"
#include "support/temp_env.h"

namespace {

TEST(UrlScheme, Registration) {
  test_support::TempDir dir;
  test_support::ScopedEnv reg("QUILLMERE_REGISTRY_DIR", dir.path().string());
  test_support::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").string());
  ASSERT_TRUE(desktop::register_url_scheme("/opt/q/quillmere.exe").ok());
  using platform::Hive;
  auto command = platform::Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere\\shell\\open\\command", "");
  EXPECT_EQ(std::get<std::string>(command->value()), "\"/opt/q/quillmere.exe\" \"%1\"");
  auto protocol = platform::Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere", "URL Protocol");
  EXPECT_EQ(std::get<std::string>(protocol->value()), "");
  // The Linux desktop's own handler entry; Windows needs the registry alone.
#ifdef _WIN32
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "share"));
#else
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "share" / "applications" / "quillmere-url.desktop"));
#endif
}

}  // namespace
