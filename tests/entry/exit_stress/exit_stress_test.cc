// The program ends cleanly however often it starts: the window (screenshot mode, which opens the
// window, draws 120 frames and closes it) and the one-shot command modes are run many times at once
// under a private X server, with glibc's heap checks on, and every run must end by itself with an
// exit code of its own, never by a signal. A thread of the program still running (and freeing its
// data) while the process ends shows up here as an occasional SIGSEGV or SIGABRT. (Under heavy load
// the X server may refuse a connection now and then; the mode then fails with its own code 1.)
// On Windows the runs share the system's desktop (Wine's), and a crash ends a run with the
// exception's code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/message_boxes.h"
#include "support/temp_env.h"
#ifndef _WIN32
#include "support/xvfb.h"
#endif

namespace {

namespace fs = std::filesystem;

struct ModeRun {
  std::vector<std::string> args;
  bool display;  // the window and the snapshot need the X server; the rest must not show dialogs
};

TEST(ExitStress, WindowAndCommandModesEndWithoutACrash) {
#ifdef _WIN32
  // The drive share's box, which Windows shows to whoever started it.
  test_support::MessageBoxCloser boxes{{L"Quillvault"}};
#else
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
#endif
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "shared");

  platform::SpawnOptions base;
  base.env["ProgramData"] = (dir.path() / "pd").string();
  base.env["APPDATA"] = (dir.path() / "ad").string();
  base.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
  base.env["XDG_DATA_HOME"] = (dir.path() / "share").string();
  base.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
  base.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
#ifndef _WIN32
  base.env["WAYLAND_DISPLAY"] = std::nullopt;
  // glibc's checking allocator: a double free or a freed block written to ends the run at once.
  const fs::path malloc_debug = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
  if (fs::exists(malloc_debug)) base.env["LD_PRELOAD"] = malloc_debug.string();
  base.env["MALLOC_CHECK_"] = "3";
  base.env["MALLOC_PERTURB_"] = "165";
#endif

  std::vector<ModeRun> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back({{"--screenshot", (dir.path() / ("shot" + std::to_string(i) + ".png")).string(), "--demo"}, true});
  for (int i = 0; i < 9; ++i) {
    runs.push_back({{"--cctv-snapshot", (dir.path() / ("cctv" + std::to_string(i) + ".jpg")).string()}, true});
    runs.push_back({{"--drive-share", (dir.path() / "shared").string()}, false});
    runs.push_back({{"--register-start-menu"}, false});
    runs.push_back({{"--view", "N1"}, false});
  }

  int windows_shown = 0;
  // Eight at a time: ends of processes overlap with starts and frames of others.
  constexpr std::size_t kAtOnce = 8;
  for (std::size_t first = 0; first < runs.size(); first += kAtOnce) {
    std::vector<std::pair<std::size_t, pid_t>> started;
    for (std::size_t i = first; i < std::min(first + kAtOnce, runs.size()); ++i) {
      platform::SpawnOptions o = base;
#ifndef _WIN32
      if (!runs[i].display) o.env["DISPLAY"] = std::nullopt;
#endif
      auto output = platform::open_file(dir.path() / ("out" + std::to_string(i) + ".txt"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_TRUE(output.ok());
      o.stdout_fd = output->get();
      o.stderr_fd = output->get();
      auto pid = platform::spawn_process(QM_EXE, runs[i].args, o);
      ASSERT_TRUE(pid.ok()) << pid.error().message;
      started.emplace_back(i, *pid);
    }
    for (const auto& [i, pid] : started) {
      SCOPED_TRACE(::testing::PrintToString(runs[i].args));
      // 128 + the signal number when a signal ended it: 134 or 139 is a crash (on Windows the
      // exception's code, 0xC0000005 and the like).
      const int code = platform::wait_process(pid).value_or(-1);
      EXPECT_TRUE(code == 0 || code == 1) << code << "\n"
                                          << platform::read_file(dir.path() / ("out" + std::to_string(i) + ".txt")).value_or("");
      if (code == 0 && runs[i].args[0] == "--screenshot") ++windows_shown;
    }
  }
  EXPECT_GT(windows_shown, 0);
}

}  // namespace
