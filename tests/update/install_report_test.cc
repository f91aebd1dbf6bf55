// The diagnostics report over fixture folders: a computer without unattended access, the items
// that read state files, the log lines and both cuts, and console programs that are missing.
#include <gtest/gtest.h>

#include <fstream>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "service/state_files.h"
#include "support/temp_env.h"
#include "update/install_report.h"
#include "update/installed_state.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

std::vector<std::string> items_of(const std::string& report) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t at; (at = report.find(" | ", start)) != std::string::npos; start = at + 3)
    items.push_back(report.substr(start, at - start));
  items.push_back(report.substr(start));
  return items;
}

class InstallReport : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  ScopedEnv data{"ProgramData", (dir.path() / "pd").string()};
  ScopedEnv files{"ProgramFiles", (dir.path() / "pf").string()};
  ScopedEnv scm{"QUILLMERE_SCM_DIR", (dir.path() / "no-scm").string()};
  // sc, schtasks and tasklist are found nowhere.
  ScopedEnv root{"SystemRoot", (dir.path() / "windows").string()};
  ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  core::FakeClock clock;
  fs::path state = dir.path() / "pd" / "Quillmere";

  void SetUp() override { fs::create_directories(state); }
  void write(const char* name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(state / name, text).ok());
  }
};

TEST_F(InstallReport, ComputerWithoutUnattendedAccess) {
  const auto items = items_of(update::install_report(clock));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0], "설치표시=false");
  EXPECT_EQ(items[1], "설치프로그램=false");
  EXPECT_EQ(items[2], "묶음=없음 · Flutter앱=없음");
  EXPECT_TRUE(items[3].starts_with("설치종류=")) << items[3];
  EXPECT_EQ(items[4], "도우미표시=없음");
  EXPECT_TRUE(items[5].starts_with("서비스=(") && items[5].ends_with(")")) << items[5];
  EXPECT_EQ(items[6], "서비스보고=없음");
  EXPECT_EQ(items[7], "설치결과=없음");
  EXPECT_TRUE(items[8].starts_with("옛작업=(")) << items[8];
  EXPECT_TRUE(items[9].starts_with("프로세스=(")) << items[9];
}

TEST_F(InstallReport, StateFilesLogLinesAndCuts) {
  // The installed program with its bundle's state and the UI program beside it.
  const fs::path installed = dir.path() / "pf" / "Quillmere";
  fs::create_directories(installed);
  std::ofstream(installed / "quillmere.exe") << "program";
  std::ofstream(installed / "quillmere_ui.exe") << "ui";
  update::InstalledState installed_state;
  installed_state.seq = 5;
  installed_state.version = "1.2.3";
  std::ofstream(installed / "quillmere-dist.json") << update::installed_state_json(installed_state);
  write("host-session.alive", std::to_string(service::now_stamp(clock) + 60'000));  // in the future: 0 s
  write("service.status", std::to_string(service::now_stamp(clock) - 7'000) + "\n콘솔 세션 1\n호스팅 켜짐");
  write("install.result", "  OK \n");
  std::string log;
  for (int i = 0; i < 10; ++i) log += "[install] 줄 " + std::to_string(i) + "\n[app] 아님\n";
  std::string long_line = "[host] ";
  for (int i = 0; i < 300; ++i) long_line += "가";
  log += long_line + "\n";
  write("quillmere.log", log);

  auto items = items_of(update::install_report(clock));
  ASSERT_EQ(items.size(), 18u);
  EXPECT_EQ(items[1], "설치프로그램=true");
  EXPECT_EQ(items[2], "묶음=1.2.3 · Flutter앱=있음");
  EXPECT_EQ(items[4], "도우미표시=0s 전");
  EXPECT_EQ(items[6], "서비스보고=7s 전 · 콘솔 세션 1 · 호스팅 켜짐");
  EXPECT_EQ(items[7], "설치결과=OK");
  EXPECT_EQ(items[10], "[install] 줄 3");
  EXPECT_EQ(items[16], "[install] 줄 9");
  EXPECT_EQ(core::char_count(items[17]), 200u);
  EXPECT_TRUE(long_line.starts_with(items[17]));

  // Stamps with a sign or letters do not parse.
  for (const std::string bad : {"-5", "12a", ""}) {
    write("host-session.alive", bad);
    EXPECT_EQ(items_of(update::install_report(clock))[4], "도우미표시=없음");
  }

  // A report over 3,000 characters is cut there, in the middle of an item, never inside a character.
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "나";
  write("install.result", big);
  const std::string cut = update::install_report(clock);
  EXPECT_EQ(core::char_count(cut), 3000u);
  EXPECT_TRUE(core::is_valid_utf8(cut));
  EXPECT_TRUE(cut.ends_with("나"));
}

}  // namespace
