#include "update/relaunch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_main_window.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "update/install_layout.h"
#include "update/main_window_cell.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeMainWindow;

// What the started program saw: QUILLMERE_RELAUNCH, then one line per argument.
std::string wait_for(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  if (update::bundle_dir() != dir.path()) GTEST_SKIP() << "another test recorded its bundle folder first";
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

TEST(Relaunch, RunningFileWhenTheBundleLostItsProgram) {
  test_support::TempDir dir;
  update::set_bundle_dir(dir.path());
  if (update::bundle_dir() != dir.path()) GTEST_SKIP() << "another test recorded its bundle folder first";
  EXPECT_EQ(update::relaunch_program(), platform::program_path());
}

TEST(ExeStamp, SizeAndWindowsFileTime) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "quillmere.exe";
  ASSERT_TRUE(platform::write_file_atomic(file, "12345").ok());
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), epoch, 0), 0);
  // 1970-01-01 in 100-ns units since 1601-01-01.
  EXPECT_EQ(update::file_stamp(file), (update::ExeStamp{5, 116'444'736'000'000'000u}));
  const auto start = update::file_stamp(file);

  // Rewritten with the same size and a new time: replaced. Its old time given back: not.
  ASSERT_TRUE(platform::write_file_atomic(file, "54321").ok());
  const timespec later[2] = {{0, 0}, {1, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(update::file_stamp(file), (update::ExeStamp{5, 116'444'736'010'000'005u}));
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), epoch, 0), 0);
  EXPECT_EQ(update::file_stamp(file), start);
  EXPECT_EQ(update::file_stamp(dir.path() / "missing"), std::nullopt);

  // The running program compared with its own start stamp, another one, and none.
  const auto own = update::exe_stamp();
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(update::exe_replaced_since_start(own));
  EXPECT_TRUE(update::exe_replaced_since_start(update::ExeStamp{own->size, own->modified + 1}));
  EXPECT_FALSE(update::exe_replaced_since_start(std::nullopt));
}

// The watchers in a stand-in program whose file the test replaces by a rename, as an update does.
TEST(ExeWatch, ReplacedProgramFileEndsOrRestartsTheProcess) {
  struct Case {
    const char* mode;
    int code;
    std::vector<std::string> lines;  // logged, in order
    std::string successor;            // what a relaunched copy recorded; empty: none started
  };
  const std::string changed = "[update] 프로그램 파일이 새 버전으로 바뀌었습니다 · ";
  const Case cases[] = {
      {"service", 0, {changed + "새 버전으로 다시 시작합니다"}, "QUILLMERE_RELAUNCH=1\n--host-service\n"},
      {"service-scm", 1,
       {changed + "새 버전으로 다시 시작합니다", "[update] 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)"}, ""},
      {"helper", 0, {changed + "노드 서비스가 새 버전으로 다시 띄웁니다"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test_support::TempDir dir;
    const fs::path program = dir.path() / "quillmere.exe";
    const fs::path out = dir.path() / "out.txt";
    const fs::path record = dir.path() / "record.txt";
    fs::copy_file(QM_EXE_WATCH, program);
    platform::SpawnOptions o;
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["QM_WATCH_RECORD"] = record.string();
    o.env["QUILLMERE_RELAUNCH"] = std::nullopt;
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.stdout_fd = out_fd;
    auto pid = platform::spawn_process(program, {c.mode}, o);
    ::close(out_fd);
    ASSERT_TRUE(pid.ok());
    for (int i = 0; i < 3000 && platform::read_file(out).value_or("").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(platform::read_file(out).value_or(""), "watching\n");

    // A new file of the same size with another time, renamed over the running one.
    fs::copy_file(QM_EXE_WATCH, dir.path() / "new.exe");
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "new.exe").c_str(), times, 0), 0);
    fs::rename(dir.path() / "new.exe", program);

    EXPECT_EQ(platform::wait_process(*pid).value_or(-1), c.code);
    std::string expected = "watching\n";
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(platform::read_file(out).value_or(""), expected);
    if (c.successor.empty()) {
      EXPECT_FALSE(fs::exists(record));
    } else {
      EXPECT_EQ(wait_for(record), c.successor);
    }
  }
}

}  // namespace
