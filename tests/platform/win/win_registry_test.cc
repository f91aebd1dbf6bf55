// The registry on Windows: the system's own, each test's keys apart.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/temp_env.h"

namespace {

using platform::Hive;
using platform::Registry;

TEST(WinRegistry, ValuesKeysAndCase) {
  test_support::TempDir dir;
  test_support::ScopedEnv env("QUILLMERE_REGISTRY_DIR", dir.path().string());
  const std::string vdd = "SOFTWARE\\Quillmere\\vdd";
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, vdd + "\\2", "width", std::uint32_t{1920}).ok());
  ASSERT_TRUE(Registry::set(Hive::LocalMachine, vdd + "\\3", "width", std::uint32_t{800}).ok());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, "Software\\Classes\\quillmere", "", std::string("URL:퀼미어")).ok());
  const platform::RegMultiString list{{"하나", "two"}};
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, "Software\\Quillmere", "list", list).ok());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, "Software\\Quillmere", "path",
                            platform::RegExpandString{"%ProgramFiles%\\Quillmere"}).ok());

  auto w = Registry::get(Hive::LocalMachine, "software\\QUILLMERE\\vdd\\2", "WIDTH");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::get<std::uint32_t>(w->value()), 1920u);
  EXPECT_EQ(std::get<std::string>(Registry::get(Hive::CurrentUser, "Software\\Classes\\quillmere", "")->value()),
            "URL:퀼미어");
  EXPECT_EQ(std::get<platform::RegMultiString>(Registry::get(Hive::CurrentUser, "Software\\Quillmere", "list")->value()),
            list);
  EXPECT_EQ(std::get<platform::RegExpandString>(Registry::get(Hive::CurrentUser, "Software\\Quillmere", "path")->value())
                .text,
            "%ProgramFiles%\\Quillmere");
  EXPECT_FALSE(Registry::get(Hive::CurrentUser, vdd, "width")->has_value());  // the hives are apart
  EXPECT_EQ(Registry::subkeys(Hive::LocalMachine, vdd).value(), (std::vector<std::string>{"2", "3"}));

  ASSERT_TRUE(Registry::delete_key(Hive::LocalMachine, vdd + "\\3").ok());
  EXPECT_FALSE(Registry::key_exists(Hive::LocalMachine, vdd + "\\3").value());
  EXPECT_TRUE(Registry::key_exists(Hive::LocalMachine, vdd).value());
  ASSERT_TRUE(Registry::delete_value(Hive::LocalMachine, vdd + "\\2", "Width").ok());
  EXPECT_FALSE(Registry::get(Hive::LocalMachine, vdd + "\\2", "width")->has_value());
  EXPECT_TRUE(Registry::delete_key(Hive::LocalMachine, "SOFTWARE\\Nothing").ok());
  ASSERT_TRUE(Registry::delete_key(Hive::LocalMachine, "").ok());  // the test's whole hive
  ASSERT_TRUE(Registry::delete_key(Hive::CurrentUser, "").ok());
  EXPECT_FALSE(Registry::key_exists(Hive::LocalMachine, vdd).value());
}

}  // namespace
