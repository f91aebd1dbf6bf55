// Test helper (Windows): answers the message boxes with the given captions that programs under test
// show, so that a run which shows one still ends; the texts of the boxes answered are kept. A box
// with no program to click it would hold its run until the test's time limit.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

  std::vector<std::wstring> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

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
    if (!captions_.contains(title)) return;
    std::lock_guard lock(mu_);
    if (!answered_.insert(window).second) return;
    wchar_t text[2048] = {};
    ::GetDlgItemTextW(window, 0xFFFF, text, 2048);  // the box's message
    texts_.push_back(text);
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  }

  const std::set<std::wstring> captions_;
  mutable std::mutex mu_;
  std::set<HWND> answered_;
  std::vector<std::wstring> texts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
#endif
