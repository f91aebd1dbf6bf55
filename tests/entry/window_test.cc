// The built-in window under a private X server: its size, and a second start handing its link to
// the running instance. The program runs from a development-build folder, where no UI program is
// expected and the built-in window opens after the single-instance check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/sha256.h"
#include "platform/desktop_windows.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/local_user.h"
#include "support/run_program.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "support/x11_close_window.h"

namespace {

namespace fs = std::filesystem;

TEST(BuiltInWindow, OpensAndReceivesLinksFromSecondStarts) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  auto bob = test_support::LocalUser::create();
  if (!bob) GTEST_SKIP() << "needs root and useradd to start the program as another account";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  test_support::TempDir dir;
  fs::path exe = dir.path() / "target" / "debug" / "quillmere.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QM_EXE, exe);

  platform::SpawnOptions o;
  o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
  o.env["ProgramData"] = (dir.path() / "pd").string();
  o.env["APPDATA"] = (dir.path() / "ad").string();
  o.env["XDG_DATA_HOME"] = (dir.path() / "share").string();
  o.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
  o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
  o.env["USERNAME"] = "alice";
  fs::path first_log = dir.path() / "first.log";
  int log_fd = ::open(first_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  platform::SpawnOptions first_options = o;
  first_options.stdout_fd = log_fd;
  auto first = platform::spawn_process(exe, {}, first_options);
  ::close(log_fd);
  ASSERT_TRUE(first.ok());

  auto windows = platform::open_desktop_windows();
  ASSERT_TRUE(windows.ok()) << windows.error().message;
  std::optional<platform::ProcessWindow> window;
  // Waits are generous (30 s): on a loaded machine the window's first frames are slow.
  for (int i = 0; i < 600 && !window; ++i) {
    window = (*windows)->largest_window_of_process(*first);
    if (!window) ::usleep(50'000);
  }
  ASSERT_TRUE(window.has_value());
  auto picture = (*windows)->capture(*window);
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->width, 1180);
  EXPECT_EQ(picture->height, 740);

  auto second = platform::run_capture(exe, {"quillmere://connect/ABC123/?host_secret=xyz"}, o);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 0);
  std::string log;
  for (int i = 0; i < 600 && log.find("ABC123") == std::string::npos; ++i) {
    ::usleep(50'000);
    log = platform::read_file(first_log).value_or("");
  }
  EXPECT_THAT(log, ::testing::HasSubstr("[app] 링크를 받았습니다: ABC123"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("xyz")));

  // Another account finds the port taken by root's window and opens a window of its own with the
  // notice instead of ending.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  platform::SpawnOptions bob_options = o;
  for (const char* folder : {"LOCALAPPDATA", "ProgramData", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "QUILLMERE_REGISTRY_DIR", "HOME"}) {
    const fs::path own = dir.path() / "bob" / folder;
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), bob->uid(), bob->gid()), 0);
    bob_options.env[folder] = own.string();
  }
  bob_options.env["USERNAME"] = bob->name();
  auto other = platform::spawn_process(
      "/usr/bin/setpriv",
      {"--reuid", std::to_string(bob->uid()), "--regid", std::to_string(bob->gid()), "--init-groups", "--", exe.string()},
      bob_options);
  ASSERT_TRUE(other.ok());
  std::optional<platform::ProcessWindow> other_window;
  for (int i = 0; i < 600 && !other_window; ++i) {
    other_window = (*windows)->largest_window_of_process(*other);
    if (!other_window) ::usleep(50'000);
  }
  EXPECT_TRUE(other_window.has_value());

  // The owner's start was counted by the crash guard; the start beside it was not.
  const std::string exe_hash = core::sha256_file_hex(exe).value();
  EXPECT_EQ(platform::read_file(dir.path() / "lad" / "Quillmere" / "cc0.txt").value_or(""), exe_hash + " 1");
  EXPECT_FALSE(fs::exists(dir.path() / "bob" / "LOCALAPPDATA" / "Quillmere" / "cc0.txt"));

  // Closing the window marks a clean run: the counter goes and the program becomes the
  // last-known-good copy.
  ::kill(*other, SIGTERM);
  (void)platform::wait_process(*other);
  ASSERT_TRUE(test_support::request_window_close(xvfb.display(), window->id));
  EXPECT_EQ(platform::wait_process(*first).value_or(-1), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "lad" / "Quillmere" / "cc0.txt"));
  EXPECT_EQ(core::sha256_file_hex(exe.parent_path() / "quillmere.exe.skel").value_or(""), exe_hash);
}

// With neither LOCALAPPDATA nor a home folder, the data folder is one of the shared temporary
// folder, whose names any account may take first. Another account that made both leaves this one
// no place for its single-instance lock: the window and the node service refuse to start, with a
// notice and a status other than 0, instead of passing for a second start that ends without a word.
TEST(DataFolder, NamesTakenByAnotherAccountRefuseTheStartWithANotice) {
  auto other = test_support::LocalUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to take the folder names as another account";
  test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  for (const fs::path& taken : {tmp / "Quillmere", tmp / ("Quillmere-" + std::to_string(::geteuid()))})
    ASSERT_EQ(other->run([&] { return ::mkdir(taken.c_str(), 0700) == 0 ? 0 : 1; }), 0) << taken;
  fs::path exe = dir.path() / "target" / "debug" / "quillmere.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QM_EXE, exe);
  platform::SpawnOptions o;
  for (const char* unset : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"}) o.env[unset] = std::nullopt;
  o.env["TMPDIR"] = tmp.string();
  o.env["ProgramData"] = (dir.path() / "pd").string();
  o.env["APPDATA"] = (dir.path() / "ad").string();
  o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
  o.env["QUILLMERE_SCM_DIR"] = (dir.path() / "scm").string();
  const std::string notice = "Quillmere를 시작하지 않습니다: 이 사용자만 쓰는 데이터 폴더가 없습니다. 임시 폴더 " + tmp.string();
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tag;
  } cases[] = {{"the window", {}, "[app] "}, {"the node service", {"--host-service"}, "[host-service] "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = test_support::run_program(exe, c.args, o, dir.path() / "err.txt");
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, ::testing::HasSubstr(notice));
    const std::string log = platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or("");
    EXPECT_THAT(log, ::testing::HasSubstr(c.tag + notice));
  }
}

}  // namespace
