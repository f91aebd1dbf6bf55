#include "platform/descriptors.h"

#include <algorithm>

#include "platform/win/security.h"
#include "platform/win/win_util.h"

namespace platform {

core::Result<core::UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY: access = GENERIC_WRITE; break;
    case O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  if (flags & O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA | SYNCHRONIZE;
  access |= FILE_READ_ATTRIBUTES;
  // A truncation waits until the opened file is known not to be a link: CREATE_ALWAYS would
  // replace a link's target.
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL)) disposition = CREATE_NEW;
  else if (flags & O_CREAT) disposition = OPEN_ALWAYS;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & O_DIRECTORY) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  auto sd = win::descriptor_for_mode(mode, false);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::Handle h(::CreateFileW(win::wide_path(path).c_str(), access, win::kShareAll, sd.get() ? &sa : nullptr,
                              disposition, attributes, nullptr));
  if (!h) return win::last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::last_error();
  if ((flags & O_NOFOLLOW) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return win::error_of(ERROR_CANT_RESOLVE_FILENAME, "a link in the file's place is not followed");
  const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if ((flags & O_DIRECTORY) && !folder) return win::error_of(ERROR_DIRECTORY);
  if ((flags & O_TRUNC) && !folder && (access & GENERIC_WRITE)) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) return win::last_error();
  }
  return h.to_fd();
}

core::Status sync_file(int fd) {
  if (!::FlushFileBuffers(win::handle_of(fd))) return win::last_error();
  return {};
}

core::Status set_file_mode(int, unsigned) { return {}; }

void sync_folder(const std::filesystem::path&) {}

core::Status make_hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::CreateHardLinkW(win::wide_path(to).c_str(), win::wide_path(from).c_str(), nullptr)) return win::last_error();
  return {};
}

core::Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(win::handle_of(fd), buffer.data(), want, &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return win::last_error();
  }
  return static_cast<std::size_t>(n);
}

core::Result<bool> try_lock_file(int fd) {
  OVERLAPPED at{};
  if (::LockFileEx(win::handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) return false;
  return win::last_error();
}

core::Result<bool> copy_in_kernel(int, int) { return false; }

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  win::Handle file(::CreateFileW(win::wide_path(path).c_str(), GENERIC_READ, win::kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size == 0 || size > SIZE_MAX) return std::nullopt;
  win::Handle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return std::nullopt;
  const void* p = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!p) return std::nullopt;
  return MappedFile(std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(size)));
}

MappedFile::~MappedFile() {
  if (!bytes_.empty()) ::UnmapViewOfFile(bytes_.data());
}

}  // namespace platform
