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

// PowerShell's error text is in the system's OEM code page: the failure names it in the user's
// letters, not as bytes that are no UTF-8. This test program carries the program's own manifest,
// which makes its own code pages UTF-8 (the OEM one included), as the program's are.
TEST_F(WinStartMenuTest, PowerShellsErrorIsReadInTheSystemsCodePage) {
  ASSERT_EQ(::GetACP(), CP_UTF8) << "the test runs without the program's manifest";
  const fs::path system32 = dir.path() / "windows" / "System32";
  fs::create_directories(system32);
  fs::copy_file(QM_FAKE_POWERSHELL, system32 / "powershell.exe");
  test_support::ScopedEnv root{"SystemRoot", (dir.path() / "windows").string()};
  auto made = desktop::create_start_menu_shortcuts(program);
  ASSERT_FALSE(made.ok());
  const std::string& message = made.error().message;
  // The page PowerShell wrote in, which it names at the end; what that page can show of its text
  // (letters it has no place for become "?").
  const std::size_t open = message.rfind('[');
  ASSERT_NE(open, std::string::npos) << message;
  const UINT page = static_cast<UINT>(std::stoul(message.substr(open + 1)));
  ASSERT_NE(page, static_cast<UINT>(CP_UTF8)) << "the system's own code page is UTF-8: nothing to tell apart";
  const std::wstring text = L"New-Object : \x00E9\x00FC \xC2E4\xD328 [" + std::to_wstring(page) + L"]";
  const int size = ::WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  std::wstring shown(text.size(), L'\0');
  shown.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(page, 0, bytes.data(), size, shown.data(), static_cast<int>(shown.size()))));
  EXPECT_EQ(message, "시작 메뉴 바로가기를 만들지 못했습니다: " + platform::win::narrow(shown));
}

}  // namespace
