// The Windows program file as Explorer, the notification area and a console see it: a windowed
// program with its icon, version information and manifest, whose command modes still write to the
// console they were started from.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/helpers.h"
#include "platform/file_util.h"
#include "support/build_paths.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

std::wstring exe_path() { return platform::win::wide_path(fs::path(QM_EXE)); }

TEST(ProgramFile, IsAWindowedProgramWithIconVersionAndManifest) {
  auto bytes = platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX});
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), sizeof(IMAGE_DOS_HEADER));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes->data());
  ASSERT_LT(static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), bytes->size());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes->data() + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "a console would open beside the window";

  HMODULE image = ::LoadLibraryExW(exe_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                         ::SizeofResource(image, manifest));
  for (const char* wanted : {"level=\"asInvoker\"", "PerMonitorV2", ">UTF-8<", "Microsoft.Windows.Common-Controls"})
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
  ::FreeLibrary(image);

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe_path().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(exe_path().c_str(), 0, size, info.data()));
  wchar_t* version = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\041204B0\\ProductVersion",
                               reinterpret_cast<void**>(&version), &length));
  EXPECT_EQ(platform::win::narrow(std::wstring_view(version, length > 0 ? length - 1 : 0)), core::kProgramVersion);

  // The notification area takes the program file's first small icon.
  HICON small = nullptr;
  ASSERT_EQ(::ExtractIconExW(exe_path().c_str(), 0, nullptr, &small, 1), 1u);
  ASSERT_NE(small, nullptr);
  ICONINFO icon{};
  ASSERT_TRUE(::GetIconInfo(small, &icon));
  BITMAP colour{};
  ASSERT_NE(::GetObjectW(icon.hbmColor, sizeof colour, &colour), 0);
  EXPECT_EQ(colour.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
  ::DeleteObject(icon.hbmColor);
  ::DeleteObject(icon.hbmMask);
  ::DestroyIcon(small);
}

// The text a console shows, row after row.
std::wstring console_text(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(screen, &info)) return {};
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  std::wstring text(cells, L' ');
  DWORD read = 0;
  if (!::ReadConsoleOutputCharacterW(screen, text.data(), cells, COORD{0, 0}, &read)) return {};
  text.resize(read);
  return text;
}

// Started from a console with no standard output of its own (as cmd starts a windowed program), a
// command mode's Korean text appears in that console, whatever its code page.
TEST(ProgramFile, CommandModesWriteToTheConsoleTheyWereStartedFrom) {
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole());
  struct Freed {
    ~Freed() { ::FreeConsole(); }
  } freed;
  ::SetConsoleOutputCP(437);  // a code page without Hangul
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);

  std::wstring command = L"\"" + exe_path() + L"\" --drive-connect";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;  // all three empty: nothing redirected
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process));
  ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(code, 2u);
  const std::wstring shown = console_text(screen);
  ::CloseHandle(screen);
  EXPECT_NE(shown.find(L"사용법: quillmere.exe --drive-connect google|onedrive"), std::wstring::npos)
      << platform::win::narrow(shown.substr(0, 200));
}

}  // namespace
