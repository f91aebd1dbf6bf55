#include "desktop/start_menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/known_folders.h"
#include "platform/file_util.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// A program path that needs every kind of quoting in an Exec line.
const fs::path kProgram = "/opt/Quill mere/$HOME \"x\" 100%/quillmere.exe";

class StartMenuTest : public ::testing::Test {
 protected:
  fs::path apps() const { return dir_.path() / "data" / "applications"; }
  fs::path entry() const { return apps() / "Quillmere.desktop"; }
  fs::path drive_entry() const { return apps() / "Quillvault.desktop"; }
  fs::path marker() const { return dir_.path() / "local" / "Quillmere" / "start-menu.txt"; }
  void put(const fs::path& file, const std::string& text) {
    ASSERT_TRUE(platform::create_dirs(file.parent_path()).ok());
    ASSERT_TRUE(platform::write_file_atomic(file, text).ok());
  }
  std::string read(const fs::path& file) { return platform::read_file(file).value_or("<missing>"); }
  // A half-written entry left beside the real ones.
  bool has_temporary_entry() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(apps(), ec))
      if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
  }

  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
};

TEST_F(StartMenuTest, MakesBothEntriesThenSkips) {
  auto made = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(*made, "시작 메뉴에 등록함");
  EXPECT_EQ(read(entry()),
            "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=Quillmere 원격 데스크톱\n"
            "Exec=\"/opt/Quill mere/\\\\$HOME \\\\\"x\\\\\" 100%%/quillmere.exe\"\n"
            "Path=/opt/Quill mere/$HOME \"x\" 100%\nTerminal=false\n");
  EXPECT_EQ(read(drive_entry()),
            "[Desktop Entry]\nType=Application\nName=Quillvault\nComment=Quillvault 클라우드 드라이브\n"
            "Exec=\"/opt/Quill mere/\\\\$HOME \\\\\"x\\\\\" 100%%/quillmere.exe\" --drive\n"
            "Path=/opt/Quill mere/$HOME \"x\" 100%\nTerminal=false\n");
  EXPECT_EQ(read(marker()), kProgram.string());
  EXPECT_FALSE(has_temporary_entry());

  auto again = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "이미 등록됨");
}

TEST_F(StartMenuTest, SkipRule) {
  struct Case {
    const char* name;
    bool drive_entry_present;
    std::optional<std::string> marker_text;
    bool skipped;
  };
  const std::string path = kProgram.string();
  std::string upper = path;
  upper.replace(upper.find("quillmere.exe"), 13, "Quillmere.exe");
  const Case cases[] = {
      {"marker with a line break", true, path + "\r\n", true},
      {"marker in other letter case", true, upper, false},
      {"Quillvault entry deleted", false, path, false},
      {"no marker", true, std::nullopt, false},
      {"marker for another program", true, "/elsewhere/quillmere.exe", false},
      {"marker not text", true, path + "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(entry(), "old");
    if (c.drive_entry_present) {
      put(drive_entry(), "old");
    } else {
      fs::remove(drive_entry());
    }
    if (c.marker_text) {
      put(marker(), *c.marker_text);
    } else {
      fs::remove(marker());
    }

    auto result = desktop::create_start_menu_shortcuts(kProgram);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, c.skipped ? "이미 등록됨" : "시작 메뉴에 등록함");
    EXPECT_EQ(read(entry()) == "old", c.skipped);
    EXPECT_TRUE(fs::exists(drive_entry()));
    if (!c.skipped) {
      EXPECT_EQ(read(marker()), path);
    }
  }
}

TEST_F(StartMenuTest, MarkerPlaceWithoutLocalAppData) {
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  // A Linux user: the desktop's data folder.
  const fs::path in_data = dir_.path() / "data" / "Quillmere" / "start-menu.txt";
  EXPECT_EQ(desktop::start_menu_marker_path().value_or(""), in_data);
  auto made = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(read(in_data), kProgram.string());

  // Not even a home folder: the temporary folder, in the same private folder as the lock files.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", (dir_.path() / "tmp").string());
  fs::create_directories(dir_.path() / "tmp");
  EXPECT_EQ(desktop::start_menu_marker_path().value_or(""), dir_.path() / "tmp" / "Quillmere" / "start-menu.txt");
  // A "Quillmere" there that is not our folder (here a planted link) is never used.
  fs::remove(dir_.path() / "tmp" / "Quillmere");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "tmp" / "Quillmere");
  EXPECT_EQ(desktop::start_menu_marker_path(),
            dir_.path() / "tmp" / ("Quillmere-" + std::to_string(::geteuid())) / "start-menu.txt");
  EXPECT_EQ(desktop::start_menu_marker_path()->parent_path(), platform::user_data_dir().value());
}

TEST_F(StartMenuTest, FolderDefaultsToHomeAndNeedsOne) {
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(desktop::start_menu_dir(), fs::path("/home/someone/.local/share/applications"));
    ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(desktop::start_menu_dir(), fs::path("/home/someone/.local/share/applications"));
  }
  ScopedEnv no_home("HOME", std::nullopt);
  auto result = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "APPDATA가 없습니다");
}

TEST_F(StartMenuTest, FailingMakerGivesItsErrorOutput) {
  // A folder in the entry's place cannot be replaced by the maker.
  ASSERT_TRUE(platform::create_dirs(entry() / "occupied").ok());
  auto result = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_FALSE(result.ok());
  const std::string prefix = "시작 메뉴 바로가기를 만들지 못했습니다: ";
  EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
  EXPECT_NE(result.error().message.find("Quillmere.desktop"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.back(), '\n');
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(has_temporary_entry());
}

TEST_F(StartMenuTest, UncreatableFolderGivesSystemText) {
  put(dir_.path() / "data", "a file where the folder should be");
  auto result = desktop::create_start_menu_shortcuts(kProgram);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("Not a directory"), std::string::npos) << result.error().message;
}

}  // namespace
