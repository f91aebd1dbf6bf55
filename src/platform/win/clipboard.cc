#include "platform/clipboard.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/unicode.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

// The clipboard is opened for a moment at a time; another program may hold it just then.
class ClipboardOpen {
 public:
  ClipboardOpen() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(open_ = ::OpenClipboard(nullptr)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ClipboardOpen() {
    if (open_) ::CloseClipboard();
  }
  ClipboardOpen(const ClipboardOpen&) = delete;
  ClipboardOpen& operator=(const ClipboardOpen&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_ = false;
};

class WinClipboard : public Clipboard {
 public:
  std::uint32_t sequence() override { return ::GetClipboardSequenceNumber(); }

  std::optional<std::string> read_text() override {
    std::lock_guard lock(mu_);
    ClipboardOpen open;
    if (!open) return std::nullopt;
    HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::nullopt;
    const auto* text = static_cast<const wchar_t*>(::GlobalLock(data));
    if (!text) return std::nullopt;
    const std::size_t units = ::wcsnlen(text, ::GlobalSize(data) / sizeof(wchar_t));
    std::string utf8 = win::narrow(std::wstring_view(text, units));  // lone surrogates become U+FFFD
    ::GlobalUnlock(data);
    return utf8;
  }

  std::uint32_t write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    const std::wstring wide = win::wide(core::lossy_utf8(text));
    {
      ClipboardOpen open;
      if (!open) return sequence();
      ::EmptyClipboard();
      const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
      if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        std::memcpy(::GlobalLock(memory), wide.c_str(), bytes);
        ::GlobalUnlock(memory);
        if (!::SetClipboardData(CF_UNICODETEXT, memory)) ::GlobalFree(memory);
      }
    }
    return sequence();  // once closed: the change is whole
  }

 private:
  std::mutex mu_;
};

}  // namespace

core::Result<std::unique_ptr<Clipboard>> open_win_clipboard() {
  return std::unique_ptr<Clipboard>(std::make_unique<WinClipboard>());
}

Clipboard* system_clipboard() {
  static Clipboard* clipboard = new WinClipboard();  // kept to the end
  return clipboard;
}

}  // namespace platform
