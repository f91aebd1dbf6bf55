#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_util.h"
#include "platform/registry.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;
using test_support::ScopedEnv;
using test_support::TempDir;

class AutostartTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv registry_{"QUILLMERE_REGISTRY_DIR", (dir_.path() / "registry").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  fs::path entry_ = dir_.path() / "config" / "autostart" / "quillmere.desktop";
};

TEST_F(AutostartTest, EnableWritesRunValueAndEntryDisableRemovesBoth) {
  EXPECT_FALSE(desktop::autostart_enabled());
  ASSERT_TRUE(desktop::enable_autostart("/opt/quill mere/quillmere.exe").ok());
  EXPECT_TRUE(desktop::autostart_enabled());
  auto value = Registry::get(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Quillmere");
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(std::get<std::string>(**value), "\"/opt/quill mere/quillmere.exe\" --tray");
#ifdef _WIN32
  EXPECT_FALSE(fs::exists(entry_));  // the Run value alone starts the program at sign-in
#else
  EXPECT_EQ(platform::read_file(entry_).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=\"/opt/quill mere/quillmere.exe\" --tray\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
#endif

  ASSERT_TRUE(desktop::disable_autostart().ok());
  EXPECT_FALSE(desktop::autostart_enabled());
  EXPECT_FALSE(fs::exists(entry_));
}

TEST_F(AutostartTest, OnlyTextValueCountsAsEnabled) {
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, desktop::kRunKey, "quillmere", std::uint32_t{1}).ok());
  EXPECT_FALSE(desktop::autostart_enabled());
  ASSERT_TRUE(Registry::set(Hive::CurrentUser, desktop::kRunKey, "QUILLMERE", std::string()).ok());
  EXPECT_TRUE(desktop::autostart_enabled());
}

}  // namespace
