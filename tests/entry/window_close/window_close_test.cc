// The built-in main window, started as a user starts it (the instance's owner, with its
// notification icon), asked to close as Windows asks a program: WM_CLOSE, which taskkill without
// /f posts to every top-level window of the process. Whichever of its windows the request
// reaches, the process ends. And the user's session ending, which the system tells every window.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // the system's headers

#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

struct TopWindow {
  HWND handle;
  std::wstring window_class;
  // The class, and whether the window is hidden: GLFW's window and its hidden helper share a class.
  std::string label() const {
    return std::string(window_class.begin(), window_class.end()) + (::IsWindowVisible(handle) ? "" : " (hidden)");
  }
};

// The process's top-level windows, as taskkill finds them.
std::vector<TopWindow> windows_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<TopWindow> found;
  } search{pid, {}};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid) return TRUE;
        wchar_t name[256] = {};
        ::GetClassNameW(window, name, 256);
        s->found.push_back({window, name});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The windows the system makes in every process that has windows (the input method's), which no
// program answers for.
bool is_the_systems(const std::wstring& window_class) {
  return window_class == L"IME" || window_class == L"MSCTFIME UI";
}

class WindowClose : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // A development build (its path) without the UI program opens the built-in window.
  const fs::path program = dir.path() / "target" / "debug" / "quillmere.exe";

  void SetUp() override {
    fs::create_directories(program.parent_path());
    fs::copy_file(QM_EXE, program);
  }

  struct Running {
    pid_t pid = 0;
    std::vector<TopWindow> windows;
  };

  // Starts the window and waits until its notification icon's window is there too.
  Running start() {
    platform::SpawnOptions o;
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
    o.env["ProgramData"] = (dir.path() / "pd").string();
    Running run;
    auto pid = platform::spawn_process(program, {}, o);
    EXPECT_TRUE(pid.ok()) << pid.error().message;
    if (!pid) return run;
    run.pid = *pid;
    const bool up = test_support::eventually([&] {
      run.windows = windows_of(static_cast<DWORD>(run.pid));
      bool tray = false, main = false;
      for (const TopWindow& w : run.windows) {
        tray = tray || w.window_class == L"QuillmereTrayWindow";
        main = main || ::IsWindowVisible(w.handle);
      }
      return tray && main;
    });
    EXPECT_TRUE(up) << "the window and its notification icon did not come up";
    return run;
  }

  // True when the process ended within `limit` (it is ended otherwise).
  static bool ends_within(pid_t pid, DWORD limit_ms) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    const bool ended = process && ::WaitForSingleObject(process, limit_ms) == WAIT_OBJECT_0;
    if (process) ::CloseHandle(process);
    if (!ended) (void)platform::end_process(pid, std::chrono::seconds(10));
    (void)platform::wait_process(pid);
    return ended;
  }
};

// Generous for a loaded machine: the window ends in well under a second.
constexpr DWORD kEndLimitMs = 20'000;

TEST_F(WindowClose, EndsWhicheverOfItsWindowsIsAskedToClose) {
  Running first = start();
  ASSERT_NE(first.pid, 0);
  std::set<std::string> labels;
  for (const TopWindow& w : first.windows)
    if (!is_the_systems(w.window_class)) labels.insert(w.label());
  ASSERT_TRUE(labels.count("QuillmereTrayWindow (hidden)")) << "no notification icon window";
  ASSERT_TRUE(labels.count("GLFW30")) << "no main window";
  // The first run ends as the user ends it, through the main window.
  for (const TopWindow& w : first.windows)
    if (w.label() == "GLFW30") ::PostMessageW(w.handle, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ends_within(first.pid, kEndLimitMs)) << "the main window did not end it";
  labels.erase("GLFW30");

  for (const std::string& asked : labels) {
    SCOPED_TRACE("WM_CLOSE to the window " + asked);
    Running run = start();
    ASSERT_NE(run.pid, 0);
    bool posted = false;
    for (const TopWindow& w : run.windows)
      if (w.label() == asked && !posted) posted = ::PostMessageW(w.handle, WM_CLOSE, 0, 0);
    ASSERT_TRUE(posted);
    EXPECT_TRUE(ends_within(run.pid, kEndLimitMs)) << "still running " << kEndLimitMs / 1000 << " s later";
  }
}

// As taskkill /pid without /f asks it, every window at once: the idle notification icon's thread
// may well handle its request before the main window's exit runs, which then ends the icon's loop.
TEST_F(WindowClose, EndsWhenTheIconsWindowIsAskedBeforeTheMainWindow) {
  Running run = start();
  ASSERT_NE(run.pid, 0);
  HWND tray = nullptr, main = nullptr;
  for (const TopWindow& w : run.windows) {
    if (w.window_class == L"QuillmereTrayWindow") tray = w.handle;
    if (w.label() == "GLFW30") main = w.handle;
  }
  ASSERT_TRUE(::PostMessageW(tray, WM_CLOSE, 0, 0));
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(run.pid));
  ASSERT_TRUE(process);
  // Its request handled (the window closed, or the program ended), then the main window's.
  test_support::eventually([&] { return !::IsWindow(tray) || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; });
  ::CloseHandle(process);
  ::PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(ends_within(run.pid, kEndLimitMs)) << "still running " << kEndLimitMs / 1000 << " s later";
}

// The user signs out: the system asks every window of the process whether the session may end,
// then tells each that it ends, and may end the process as soon as they have answered. By then the
// window's end has run: this start no longer counts as one that never ended cleanly.
TEST_F(WindowClose, EndsBeforeItAnswersThatTheSessionEnds) {
  Running run = start();
  ASSERT_NE(run.pid, 0);
  const fs::path counter = dir.path() / "lad" / "Quillmere" / "cc0.txt";
  // (A start that ran long enough has counted as clean already; then there is nothing to see.)
  const bool counted = fs::exists(counter);
  for (const UINT message : {WM_QUERYENDSESSION, WM_ENDSESSION}) {
    for (const TopWindow& w : run.windows) {
      DWORD_PTR answer = 0;
      ::SendMessageTimeoutW(w.handle, message, message == WM_ENDSESSION, ENDSESSION_LOGOFF, SMTO_NORMAL, 60'000,
                            &answer);
    }
  }
  if (counted) {
    EXPECT_FALSE(fs::exists(counter)) << "the window answered before its end ran";
  }
  EXPECT_TRUE(ends_within(run.pid, kEndLimitMs)) << "still running " << kEndLimitMs / 1000 << " s later";
}

}  // namespace
