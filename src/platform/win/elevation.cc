#include "platform/elevation.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shellapi.h>

namespace platform {

// The system's consent prompt ("runas"); the answer is the program's exit code once it ends.
WinResult<std::uint32_t> run_as_administrator(const std::filesystem::path& program, std::string_view parameter) {
  using R = WinResult<std::uint32_t>;
  const std::wstring file = win::wide_path(program), args = win::wide(parameter);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = args.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return R::failure(::GetLastError());
  if (!info.hProcess) return std::uint32_t{0};  // handed to a running instance: nothing to wait for
  win::Handle process(info.hProcess);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<std::uint32_t>(code);
}

}  // namespace platform
