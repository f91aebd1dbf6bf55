// quillmere.com: the console side of the windowed quillmere.exe beside it. A console (cmd, a
// script) waits for a console program and takes its exit code, but not a windowed one's: cmd
// prefers this file when a command names the program without its extension, and it runs
// quillmere.exe with the same arguments, standard handles and console, waits for it and ends with
// its exit code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

// The rest of a command line after its first token (the program, quoted or not), as the system's
// own parser reads that token.
const wchar_t* after_program(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  return line;
}

}  // namespace

int main() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return 1;
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const auto dot = self.find_last_of(L'.');
  std::wstring program = (dot == std::wstring::npos ? self : self.substr(0, dot)) + L".exe";
  std::wstring line = L"\"" + program + L"\"" + after_program(::GetCommandLineW());

  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) {
    const std::wstring text = L"quillmere.com: cannot start " + program + L"\r\n";
    DWORD written = 0;
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
      ::WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    return 1;
  }
  ::CloseHandle(child.hThread);
  // Ctrl+C reaches the program through the console it shares; this side waits for its end.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
