// What the Win32 implementations share: text between UTF-8 and Windows' UTF-16, errors from
// GetLastError, and kernel handles carried as the descriptors the platform's interfaces pass
// around (the handle's value as an int; core::UniqueFd closes it with CloseHandle).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace platform::win {

// Others may read, write, rename and delete a file this process holds open, as on POSIX.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The file name as Windows takes it: UTF-16, backslashes, and from 248 characters on the full name
// with the long-name prefix (core/system_path.h).
std::wstring wide_path(const std::filesystem::path& path);

// A core error of the kind that matches the system error `code`, with the system's own text.
core::Error error_of(DWORD code, std::string_view context = {});
inline core::Error last_error(std::string_view context = {}) { return error_of(::GetLastError(), context); }

// A command line that the C runtime's parser (and CommandLineToArgvW) splits back into exactly
// the program and `args`.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// The descriptor that stands for `handle` (-1 for none: null or INVALID_HANDLE_VALUE), and back.
inline int descriptor_of(HANDLE handle) {
  return handle ? static_cast<int>(reinterpret_cast<std::intptr_t>(handle)) : -1;
}
inline HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// Puts the calling thread on the input desktop (a locked screen, a prompt) when it is not there
// yet. The thread keeps the handle of the desktop it is on: a desktop in use by a thread cannot be
// closed, so the previous one is closed once the thread has left it. One handle per thread, never
// one per call.
void follow_input_desktop();

// Owns a kernel handle (INVALID_HANDLE_VALUE and null both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }
  // Hands the handle to a descriptor.
  core::UniqueFd to_fd() { return core::UniqueFd(descriptor_of(release())); }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win
