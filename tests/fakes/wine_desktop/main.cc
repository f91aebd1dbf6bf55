// Holds Wine's desktop for a whole test run. Wine starts its desktop process for the first program
// that uses a window and ends it once no program uses one. Started by a test, that process keeps
// the test's output open (ctest then waits for it as long as any other test uses a window); started
// by this program, before the tests, with its output elsewhere, it stays for the whole run. The
// window made here is never shown, so the screen stays as the tests draw it.
#include <windows.h>

int main() {
  if (!::GetDesktopWindow()) return 1;
  HWND window = ::CreateWindowExW(0, L"STATIC", L"quillmere-wine-desktop", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (!window) return 1;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
}
