// The Windows program file as Explorer, the notification area and a console see it: a windowed
// program with its icon, version information and manifest, whose command modes still write to the
// console they were started from.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "core/helpers.h"
#include "platform/file_util.h"
#include "support/build_paths.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

std::wstring exe_path() { return platform::win::wide_path(fs::path(QM_EXE)); }

// The headers of a program file's bytes; null when they are too short for them.
const IMAGE_NT_HEADERS64* nt_headers(const std::string& bytes) {
  if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return nullptr;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  if (static_cast<std::size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > bytes.size()) return nullptr;
  return reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
}

TEST(ProgramFile, IsAWindowedProgramWithIconVersionAndManifest) {
  auto bytes = platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX});
  ASSERT_TRUE(bytes.ok());
  const auto* nt = nt_headers(*bytes);
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "a console would open beside the window";

  HMODULE image = ::LoadLibraryExW(exe_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                         ::SizeofResource(image, manifest));
  for (const char* wanted :
       {"level=\"asInvoker\"", "PerMonitorV2", ">UTF-8<", ">true</longPathAware>", "Microsoft.Windows.Common-Controls"})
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

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The shipped files carry no symbol table and no debug section; each one's tables lie beside it
// in FILE.debug, which its debug link names with that file's checksum.
TEST(ProgramFile, ShipsWithoutTablesWhichLieBesideIt) {
  for (const fs::path& shipped : {fs::path(QM_EXE), fs::path(QM_EXE).replace_extension(".com")}) {
    SCOPED_TRACE(shipped.filename().string());
    auto bytes = platform::read_file(shipped, {.max_bytes = UINT64_MAX});
    ASSERT_TRUE(bytes.ok());
    const auto* nt = nt_headers(*bytes);
    ASSERT_NE(nt, nullptr);
    const IMAGE_FILE_HEADER& header = nt->FileHeader;
    EXPECT_EQ(header.NumberOfSymbols, 0u) << "a symbol table";
    // Long section names stand in the string table after the (empty) symbol table.
    const std::size_t strings = header.PointerToSymbolTable + std::size_t{header.NumberOfSymbols} * 18;
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    ASSERT_LE(reinterpret_cast<const char*>(sections + header.NumberOfSections), bytes->data() + bytes->size());
    std::string link;
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
      const IMAGE_SECTION_HEADER& section = sections[i];
      std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
      if (name.starts_with("/") && header.PointerToSymbolTable != 0) {
        const std::size_t at = strings + std::stoul(name.substr(1));
        ASSERT_LT(at, bytes->size());
        name = std::string(bytes->data() + at, strnlen(bytes->data() + at, bytes->size() - at));
      }
      EXPECT_FALSE(name.starts_with(".debug")) << name;
      if (name.starts_with(".gnu_deb")) {
        ASSERT_LE(std::size_t{section.PointerToRawData} + section.SizeOfRawData, bytes->size());
        link.assign(bytes->data() + section.PointerToRawData, section.SizeOfRawData);
      }
    }
    // The link: the file's name, zeros to a multiple of four, its CRC-32.
    const std::string named = shipped.filename().string() + ".debug";
    ASSERT_GE(link.size(), (named.size() / 4 + 1) * 4 + 4) << "no debug link";
    EXPECT_EQ(std::string(link.c_str()), named);
    std::uint32_t crc = 0;
    std::memcpy(&crc, link.data() + (named.size() / 4 + 1) * 4, 4);
    auto tables = platform::read_file(fs::path(shipped) += ".debug", {.max_bytes = UINT64_MAX});
    ASSERT_TRUE(tables.ok()) << "no " << named;
    EXPECT_EQ(crc, crc32(*tables)) << named << " is not the file the link names";
    EXPECT_NE(tables->find(".debug_info"), std::string::npos);
  }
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
