// Test helper (Windows): answers the message boxes with the given captions that programs under test
// show, so that a run which shows one still ends. A box with no program to click it would hold its
// run until the test's time limit. Every box there is answered on every look (answering a closing
// box again does nothing), as a window handle may come back for a later box.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace test_support {

class MessageBoxCloser {
 public:
  explicit MessageBoxCloser(std::set<std::wstring> captions) : captions_(std::move(captions)), thread_([this] { run(); }) {}
  ~MessageBoxCloser() {
    stop_ = true;
    thread_.join();
  }
  MessageBoxCloser(const MessageBoxCloser&) = delete;
  MessageBoxCloser& operator=(const MessageBoxCloser&) = delete;

 private:
  void run() {
    while (!stop_) {
      ::EnumWindows(
          [](HWND window, LPARAM self) -> BOOL {
            reinterpret_cast<MessageBoxCloser*>(self)->answer(window);
            return TRUE;
          },
          reinterpret_cast<LPARAM>(this));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void answer(HWND window) {
    wchar_t name[64] = {};
    wchar_t title[256] = {};
    if (!::IsWindowVisible(window) || !::GetClassNameW(window, name, 64) || std::wstring(name) != L"#32770") return;
    ::GetWindowTextW(window, title, 256);
    if (captions_.contains(title)) ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  }

  const std::set<std::wstring> captions_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
#endif
