// A PowerShell that fails as a real one does: its error text on standard error in the console's
// code page (the system's OEM code page, this program having no manifest that changes it), exit
// status 1. The text ends with the number of that code page in brackets, for the test to read it
// back with.
#include <windows.h>

#include <string>

int main() {
  const std::wstring text = L"New-Object : \x00E9\x00FC \xC2E4\xD328 [" + std::to_wstring(::GetOEMCP()) + L"]\r\n";
  const int size = ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return 1;
}
