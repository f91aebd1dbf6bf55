#include "update/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

TEST(Bundle, DevBuildPaths) {
  EXPECT_TRUE(update::is_dev_build_path("/src/quillmere/Target/Release/quillmere.exe"));
  EXPECT_TRUE(update::is_dev_build_path("D:\\src\\target\\debug\\quillmere.exe"));
  EXPECT_FALSE(update::is_dev_build_path("/src/target/releases/quillmere.exe"));
  EXPECT_FALSE(update::is_dev_build_path("/opt/quillmere/quillmere.exe"));
  EXPECT_FALSE(update::is_dev_build_path(""));
}

TEST(Bundle, UiProgramNeedsTheInstalledStateInABundleFolder) {
  test_support::TempDir dir;
  test_support::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  fs::path bundle = dir.path() / "Quillmere" / "app";
  fs::create_directories(bundle);
  std::ofstream(bundle / "quillmere_ui.exe") << "x";
  EXPECT_FALSE(update::find_ui_executable().has_value());
  std::ofstream(bundle / "quillmere-dist.json") << "{}";
  EXPECT_EQ(update::find_ui_executable().value_or(""), bundle / "quillmere_ui.exe");

  // A recorded bundle folder replaces the per-user one, even when it lacks the UI program.
  update::set_bundle_dir(dir.path() / "recorded");
  update::set_bundle_dir(dir.path() / "ignored");
  EXPECT_EQ(update::bundle_dir().value_or(""), dir.path() / "recorded");
  EXPECT_FALSE(update::find_ui_executable().has_value());
  EXPECT_FALSE(update::dev_ui_executable().has_value());  // not a development build
}

}  // namespace
