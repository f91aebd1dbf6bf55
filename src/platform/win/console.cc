#include "platform/console.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <io.h>

#include <algorithm>
#include <string>

namespace platform {
namespace {

bool leads_somewhere(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// The console's output as standard output or error: the system's handle, and the C library's
// stream where the library takes it (Wine's does not reopen a stream that never had a file).
void point_at_console(DWORD which, std::FILE* stream) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, console);
  (void)std::freopen("CONOUT$", "w", stream);
}

}  // namespace

void attach_parent_console() {
  const bool out = leads_somewhere(STD_OUTPUT_HANDLE), err = leads_somewhere(STD_ERROR_HANDLE);
  if (out && err) return;
  // Refused with "access denied" when the process has a console already (Wine gives a windowed
  // program its parent's); it fails otherwise when the parent has none (Explorer, a service).
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out) point_at_console(STD_OUTPUT_HANDLE, stdout);
  if (!err) point_at_console(STD_ERROR_HANDLE, stderr);
}

void write_text(std::FILE* stream, std::string_view utf8) {
  std::fflush(stream);
  const int fd = ::_fileno(stream);
  HANDLE handle = fd >= 0 ? reinterpret_cast<HANDLE>(::_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
  if (handle == INVALID_HANDLE_VALUE && (stream == stdout || stream == stderr))
    handle = ::GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
    const std::wstring text = win::wide(utf8);
    for (std::size_t at = 0; at < text.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 16 * 1024));
      if (!::WriteConsoleW(handle, text.data() + at, chunk, &written, nullptr) || written == 0) return;
      at += written;
    }
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
  std::fflush(stream);
}

}  // namespace platform
