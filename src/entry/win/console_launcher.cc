// quillmere.com: the console side of the windowed quillmere.exe beside it. A console (cmd, a
// script) waits for a console program and takes its exit code, but not a windowed one's: cmd
// prefers this file when a command names the program without its extension, and it runs
// quillmere.exe with the same arguments, standard handles and console, waits for it and ends with
// its exit code.
//
// A node registration key typed on the command line (--provision SERVER TEAM KEY) is a secret
// that every local user could read from either program's line while it runs: this side wipes it
// from its own line at once and hands it to the program on its standard input, in the "-" form
// the program reads.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "core/windows_command_line.h"

namespace {

// The key of a --provision on the line, as the program itself finds it: the third argument after
// the first --provision, unless it is "-" or --per-computer.
std::optional<std::size_t> key_index(const std::vector<core::RawArgument<wchar_t>>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].text != L"--provision") continue;
    if (i + 3 >= args.size() || args[i + 3].text == L"-" || args[i + 3].text == L"--per-computer") return std::nullopt;
    return i + 3;
  }
  return std::nullopt;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// A pipe whose reading end the program inherits as its standard input, holding the key and a line
// break; the writing end is closed, so the program reads the line and then the end.
HANDLE key_input(const std::wstring& key) {
  std::string line = utf8(key) + "\n";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, static_cast<DWORD>(line.size() + 4096))) return nullptr;
  ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  DWORD written = 0;
  const BOOL ok = ::WriteFile(write, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::SecureZeroMemory(line.data(), line.size());
  ::CloseHandle(write);
  if (!ok || written != line.size()) {
    ::CloseHandle(read);
    return nullptr;
  }
  return read;
}

void report(const std::wstring& text) {
  DWORD written = 0;
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!::WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    const std::string bytes = utf8(text);
    ::WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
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

  // The program gets this line with its own path first; a key on it is wiped here before anything
  // else and becomes "-" there.
  wchar_t* own = ::GetCommandLineW();
  const std::wstring_view own_line(own, std::wcslen(own));
  auto args = core::split_windows_command_line(own_line);
  std::wstring line = L"\"" + program + L"\"";
  HANDLE key_pipe = nullptr;
  if (const auto key = key_index(args)) {
    core::RawArgument<wchar_t>& raw = args[*key];
    line += own_line.substr(args[0].end, raw.begin - args[0].end);
    line += L"-";
    line += own_line.substr(raw.end);
    core::wipe_windows_argument(own, own_line.size(), *key);
    if (char* ansi = ::GetCommandLineA()) core::wipe_windows_argument(ansi, std::strlen(ansi), *key);
    key_pipe = key_input(raw.text);
    ::SecureZeroMemory(raw.text.data(), raw.text.size() * sizeof(wchar_t));
    if (!key_pipe) {
      report(L"quillmere.com: cannot hand the registration key over\r\n");
      return 1;
    }
  } else if (!args.empty()) {
    line += own_line.substr(args[0].end);
  }

  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = key_pipe ? key_pipe : ::GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
  if (key_pipe) ::CloseHandle(key_pipe);
  if (!started) {
    report(L"quillmere.com: cannot start " + program + L"\r\n");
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
