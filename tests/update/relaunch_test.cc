#include "update/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_main_window.h"
#include "platform/file_util.h"
#include "support/temp_env.h"
#include "update/install_layout.h"
#include "update/main_window_cell.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeMainWindow;

// What the started program saw: QUILLMERE_RELAUNCH, then one line per argument.
std::string wait_for(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return platform::read_file(file).value_or("<not started>");
}

TEST(Relaunch, StartsBundleProgramWithTrayWhenWindowIsNotInFront) {
  test_support::TempDir dir;
  const fs::path program = dir.path() / "quillmere.exe";
  const fs::path seen = dir.path() / "seen.txt";
  ASSERT_TRUE(platform::write_file_atomic(
                  program, "#!/bin/sh\nprintf '%s\\n' \"$QUILLMERE_RELAUNCH\" \"$@\" > '" + seen.string() + ".tmp'\n" +
                               "mv '" + seen.string() + ".tmp' '" + seen.string() + "'\n",
                  0644)
                  .ok());
  update::set_bundle_dir(dir.path());
  EXPECT_EQ(update::relaunch_program(), program);
  // Not executable: the start fails and the caller keeps its window.
  EXPECT_FALSE(update::relaunch({}));
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  auto window = std::make_shared<FakeMainWindow>();
  struct Case {
    const char* name;
    bool with_window, foreground, visible, minimised;
    std::vector<std::string> args;
    std::string seen;
  };
  const Case cases[] = {
      {"no main window", false, false, false, false, {}, "1\n"},
      {"window in front", true, true, true, false, {"a"}, "1\na\n"},
      {"window behind another", true, false, true, false, {"a"}, "1\na\n--tray\n"},
      {"window hidden", true, true, false, false, {}, "1\n--tray\n"},
      {"window minimised", true, true, true, true, {}, "1\n--tray\n"},
      {"--tray already there", true, false, false, true, {"--tray", "b"}, "1\n--tray\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->foreground = c.foreground;
    window->visible = c.visible;
    window->minimised = c.minimised;
    update::exchange_main_window(c.with_window ? window : nullptr);
    fs::remove(seen);
    EXPECT_TRUE(update::relaunch(c.args));
    EXPECT_EQ(wait_for(seen), c.seen);
  }
  update::exchange_main_window(nullptr);
}

TEST(RelaunchDeathTest, ServiceEndsWithStatusOne) {
  test_support::TempDir dir;
  test_support::ScopedEnv data("ProgramData", dir.path().string());
  EXPECT_EXIT(
      {
        update::set_started_by_scm(true);
        update::relaunch({});
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(platform::read_file(dir.path() / "Quillmere" / "quillmere.log").value_or(""),
            "[update] 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)\n");
}

}  // namespace
