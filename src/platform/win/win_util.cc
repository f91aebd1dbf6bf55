#include "platform/win/win_util.h"

#include "core/system_path.h"

namespace platform::win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide_path(const std::filesystem::path& path) {
  std::wstring p = core::system_path(path).wstring();
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

core::Error error_of(DWORD code, std::string_view context) {
  core::ErrorKind kind = core::ErrorKind::Io;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY: kind = core::ErrorKind::NotFound; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD: kind = core::ErrorKind::PermissionDenied; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY: kind = core::ErrorKind::AlreadyExists; break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: kind = core::ErrorKind::InvalidInput; break;
    case ERROR_NOT_SAME_DEVICE: kind = core::ErrorKind::CrossesDevices; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: kind = core::ErrorKind::NoSpace; break;
    case ERROR_FILENAME_EXCED_RANGE: kind = core::ErrorKind::NameTooLong; break;
    case ERROR_CANT_RESOLVE_FILENAME: kind = core::ErrorKind::LinkLoop; break;
    case WSAECONNRESET: kind = core::ErrorKind::ConnectionReset; break;
    case WSAECONNABORTED: kind = core::ErrorKind::ConnectionAborted; break;
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT: kind = core::ErrorKind::TimedOut; break;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: kind = core::ErrorKind::Unsupported; break;
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  if (!context.empty()) message = std::string(context) + ": " + message;
  return core::Error{kind, std::move(message)};
}

namespace {

// One argument as the C runtime's parser reads it back (backslashes doubled only before a quote).
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(slashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, wide(a));
  }
  return line;
}

namespace {

// A desktop's name, to tell whether two handles name one desktop.
std::wstring desktop_name(HDESK desk) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof name[0], &needed)) return {};
  return name;
}

}  // namespace

void follow_input_desktop() {
  thread_local HDESK current = nullptr;
  thread_local std::wstring current_name;
  HDESK desk = ::OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (desk == nullptr) return;
  std::wstring name = desktop_name(desk);
  if (current != nullptr && name == current_name) {
    ::CloseDesktop(desk);
    return;
  }
  if (!::SetThreadDesktop(desk)) {
    ::CloseDesktop(desk);
    return;
  }
  if (current != nullptr) ::CloseDesktop(current);
  current = desk;
  current_name = std::move(name);
}

}  // namespace platform::win
