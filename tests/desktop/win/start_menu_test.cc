// The Start-menu shortcuts on Windows: their folder below APPDATA, the skip test, and PowerShell's
// run where it exists.
#include "desktop/start_menu.h"

#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // the system's headers, for its code pages

#include <fstream>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/build_paths.h"
#include "support/temp_env.h"
#include "support/wine.h"

namespace {

namespace fs = std::filesystem;

class WinStartMenuTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "roaming").string()};
  test_support::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  fs::path menu() const { return dir.path() / "roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"; }
  const fs::path program = dir.path() / core::utf8_path("프로그램") / "quillmere.exe";
};

TEST_F(WinStartMenuTest, BothShortcutsAndTheMarkerSkipTheRun) {
  EXPECT_EQ(desktop::start_menu_dir(), menu());
  fs::create_directories(menu());
  std::ofstream(menu() / "Quillmere.lnk") << "x";
  std::ofstream(menu() / "Quillvault.lnk") << "x";
  const fs::path marker = *desktop::start_menu_marker_path();
  ASSERT_TRUE(platform::create_dirs(marker.parent_path()).ok());
  ASSERT_TRUE(platform::write_file_atomic(marker, core::path_utf8(program) + "\n").ok());
  EXPECT_EQ(desktop::create_start_menu_shortcuts(program).value_or("?"), desktop::kStartMenuAlreadyMade);
}

TEST_F(WinStartMenuTest, PowerShellMakesBothShortcuts) {
  QM_SKIP_UNDER_WINE("PowerShell (its powershell.exe is a stub that makes no shortcut)");
  if (platform::resolve_console_program("powershell") == "powershell") GTEST_SKIP() << "no PowerShell on this system";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "MZ";
  auto made = desktop::create_start_menu_shortcuts(program);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(*made, desktop::kStartMenuMade);
  EXPECT_TRUE(fs::exists(menu() / "Quillmere.lnk"));
  EXPECT_TRUE(fs::exists(menu() / "Quillvault.lnk"));
  EXPECT_EQ(platform::read_file(*desktop::start_menu_marker_path()).value_or(""), core::path_utf8(program));
}

// PowerShell's error text is in the console's code page: the failure names it in the user's
// letters, not as bytes that are no UTF-8.
TEST_F(WinStartMenuTest, PowerShellsErrorIsReadInItsCodePage) {
  const fs::path system32 = dir.path() / "windows" / "System32";
  fs::create_directories(system32);
  fs::copy_file(QM_FAKE_POWERSHELL, system32 / "powershell.exe");
  test_support::ScopedEnv root{"SystemRoot", (dir.path() / "windows").string()};
  auto made = desktop::create_start_menu_shortcuts(program);
  ASSERT_FALSE(made.ok());
  // What the code page can show of the fake's text (letters it has no place for become "?").
  const std::wstring text = L"New-Object : \x00E9\x00FC \xC2E4\xD328";
  const int size = ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string oem(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), oem.data(), size, nullptr, nullptr);
  std::wstring shown(text.size(), L'\0');
  shown.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), size, shown.data(), static_cast<int>(shown.size()))));
  std::string utf8(shown.size() * 3, '\0');
  utf8.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()),
                                                             utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr)));
  EXPECT_EQ(made.error().message, "시작 메뉴 바로가기를 만들지 못했습니다: " + utf8);
}

}  // namespace
