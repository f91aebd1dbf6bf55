#include "platform/local_files.h"

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <winternl.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/share_places.h"
#include "platform/temp_journal.h"
#include "platform/win/security.h"

namespace platform {
namespace {

constexpr std::int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970

std::int64_t unix_seconds(const FILETIME& t) {
  const std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  const std::int64_t seconds = ticks / 10'000'000 - kEpochDifference;
  return seconds > 0 ? seconds : 0;
}

std::int64_t unix_nanoseconds(const FILETIME& t) {
  const std::int64_t ticks = static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  const std::int64_t since_1970 = ticks - kEpochDifference * 10'000'000;
  return since_1970 > 0 ? since_1970 * 100 : 0;
}

// The permission bits a POSIX reader expects: read-only files lose the write bits.
unsigned permissions_of(DWORD attributes) {
  unsigned mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0755 : 0644;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  return mode;
}

FileStatus status_of(DWORD attributes, DWORD size_high, DWORD size_low, const FILETIME& written, DWORD reparse_tag) {
  FileStatus s;
  s.is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
              (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
  s.is_dir = !s.is_link && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  s.is_regular = !s.is_link && !s.is_dir;
  s.size = s.is_regular ? (std::uint64_t{size_high} << 32) | size_low : 0;
  s.modified = unix_seconds(written);
  s.modified_ns = unix_nanoseconds(written);
  s.permissions = permissions_of(attributes);
  return s;
}

core::Result<FileStatus> handle_status(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win::last_error();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
  FileStatus s = status_of(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime,
                           tag.ReparseTag);
  s.device = info.dwVolumeSerialNumber;
  s.links = info.nNumberOfLinks;
  s.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return s;
}

win::Handle open_existing(const std::filesystem::path& path, DWORD access, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win::Handle(
      ::CreateFileW(win::wide_path(path).c_str(), access, win::kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

core::Result<ItemIdentity> handle_identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win::last_error();
  const FILETIME& born = info.ftCreationTime;
  return ItemIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                      static_cast<std::int64_t>((std::uint64_t{born.dwHighDateTime} << 32) | born.dwLowDateTime)};
}

bool is_dot_entry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Walks the folder's entries (never through a link); `visit` answers false to stop with the error
// it left in `failed`.
template <typename Visit>
core::Status each_entry(const std::filesystem::path& dir, Visit visit) {
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileW((win::wide_path(dir) + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return win::last_error();
  core::Status status;
  do {
    if (is_dot_entry(found.cFileName)) continue;
    status = visit(found);
    if (!status) break;
  } while (::FindNextFileW(find, &found));
  const DWORD err = status ? ::GetLastError() : ERROR_NO_MORE_FILES;
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return win::error_of(err);
  return status;
}

// The name of the object behind the handle, when the system gives it in its DOS form
// ("\??\C:\..."), as "\\?\C:\...". Windows' GetFinalPathNameByHandleW gives a name of any length;
// Wine's refuses one longer than MAX_PATH (ERROR_MORE_DATA, whatever the buffer), while the name
// Wine gives the object, in that form, has every link resolved as well. Windows names its objects
// after their devices ("\Device\HarddiskVolume3\..."): nothing then.
std::optional<std::wstring> dos_object_name(HANDLE h) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return std::nullopt;
  // Room for the longest name an object has (32,767 UTF-16 units).
  std::vector<std::uint64_t> buffer((sizeof(OBJECT_NAME_INFORMATION) + 65536) / sizeof(std::uint64_t));
  const auto room = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
  ULONG size = 0;
  if (query(h, ObjectNameInformation, buffer.data(), room, &size) < 0) return std::nullopt;
  const UNICODE_STRING& object = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data())->Name;
  const std::wstring_view name(object.Buffer, object.Length / sizeof(wchar_t));
  if (!name.starts_with(L"\\??\\")) return std::nullopt;
  return L"\\\\?\\" + std::wstring(name.substr(4));
}

}  // namespace

core::Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  win::Handle h = open_existing(path, FILE_READ_ATTRIBUTES, follow_links);
  if (!h) return win::last_error();
  return handle_status(h.get());
}

core::Result<std::vector<DirEntry>> read_dir(const std::filesystem::path& path) {
  std::vector<DirEntry> entries;
  QM_TRY(each_entry(path, [&](const WIN32_FIND_DATAW& f) -> core::Status {
    entries.push_back(DirEntry{win::narrow(f.cFileName), status_of(f.dwFileAttributes, f.nFileSizeHigh,
                                                                   f.nFileSizeLow, f.ftLastWriteTime, f.dwReserved0)});
    return {};
  }));
  return entries;
}

core::Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  win::Handle h = open_existing(path, FILE_READ_ATTRIBUTES, true);
  if (!h) return win::last_error();
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), name.data(), static_cast<DWORD>(name.size()), 0);
    if (n == 0) {
      const DWORD error = ::GetLastError();
      auto own = dos_object_name(h.get());
      if (!own) return win::error_of(error);
      name = std::move(*own);
      break;
    }
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n + 1);
  }
  if (name.starts_with(L"\\\\?\\UNC\\")) name = L"\\\\" + name.substr(8);
  else if (name.starts_with(L"\\\\?\\")) name = name.substr(4);
  return std::filesystem::path(name);
}

core::Result<std::string> read_link(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return core::io_error(ec.message());
  return target.string();
}

core::Result<core::UniqueFd> open_for_reading(const std::filesystem::path& path, std::uint64_t offset) {
  win::Handle h = open_existing(path, GENERIC_READ, true);
  if (!h) return win::last_error();
  auto status = handle_status(h.get());
  if (!status) return status.error();
  if (status->is_dir) return core::io_error("Is a directory");
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return core::permission_denied("not a regular file");
  core::UniqueFd fd = h.to_fd();
  QM_TRY(seek_from_start(fd.get(), offset));
  return fd;
}

core::Result<core::UniqueFd> open_for_append(const std::filesystem::path& path, std::optional<unsigned> exact_mode) {
  auto sd = win::descriptor_for_mode(exact_mode.value_or(0644), false);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::Handle h(::CreateFileW(win::wide_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                              win::kShareAll, sd.get() ? &sa : nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return win::last_error(core::path_utf8(path));
  auto status = handle_status(h.get());
  if (!status) return status.error();
  if (!status->is_regular || ::GetFileType(h.get()) != FILE_TYPE_DISK)
    return core::io_error(core::path_utf8(path) + ": not a regular file");
  return h.to_fd();
}

core::Result<FileStatus> descriptor_status(int fd) { return handle_status(win::handle_of(fd)); }

core::Result<ItemIdentity> descriptor_identity(int fd) { return handle_identity(win::handle_of(fd)); }

core::Result<ItemIdentity> item_identity(const std::filesystem::path& path) {
  win::Handle h = open_existing(path, FILE_READ_ATTRIBUTES, false);
  if (!h) return win::last_error();
  return handle_identity(h.get());
}

std::int64_t item_time_now() {
  // The file system stamps a new item's creation from the same system time.
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

core::Status seek_from_start(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return win::error_of(ERROR_INVALID_PARAMETER);
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(win::handle_of(fd), to, nullptr, FILE_BEGIN)) return win::last_error();
  return {};
}

core::Result<bool> can_write_in_place(const std::filesystem::path& path) {
  // A read-only file refuses every writer, whatever its list says.
  const DWORD attributes = ::GetFileAttributesW(win::wide_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  win::Handle h(::CreateFileW(win::wide_path(path).c_str(), GENERIC_WRITE, win::kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_SHARING_VIOLATION) return true;  // open elsewhere (a running program): writable by its rights
  if (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT) return false;
  return win::error_of(err);
}

core::Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(win::handle_of(fd), buffer.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win::last_error();
  }
  return static_cast<std::size_t>(n);
}

core::Status make_dir(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(win::wide_path(path).c_str(), nullptr)) return win::last_error();
  return {};
}

core::Status remove_file(const std::filesystem::path& path) {
  // The name goes at once even while others hold the file open (as on POSIX), so that its folder
  // can go too; systems before Windows 10 1709 mark it for removal at the last close instead.
  const std::wstring p = win::wide_path(path);
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  win::Handle h(::CreateFileW(p.c_str(), DELETE, win::kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return win::last_error();
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
  if (::SetFileInformationByHandle(h.get(), kDispositionInfoEx, &posix, sizeof posix)) return {};
  FILE_DISPOSITION_INFO plain{TRUE};
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &plain, sizeof plain)) return win::last_error();
  return {};
}

core::Status remove_tree(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(win::wide_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return remove_file(path);
  QM_TRY(each_entry(path, [&](const WIN32_FIND_DATAW& f) -> core::Status {
    const auto child = path / std::filesystem::path(f.cFileName);
    const bool real_dir =
        (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    auto removed = real_dir ? remove_tree(child) : remove_file(child);
    if (!removed && removed.error().kind == core::ErrorKind::NotFound) return {};  // gone meanwhile
    return removed;
  }));
  if (!::RemoveDirectoryW(win::wide_path(path).c_str())) return win::last_error();
  return {};
}

core::Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(win::wide_path(from).c_str(), win::wide_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING))
    return win::last_error();
  return {};
}

core::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(win::wide_path(from).c_str(), win::wide_path(to).c_str(), 0)) return win::last_error();
  return {};
}

core::Status rename_exchange(const std::filesystem::path&, const std::filesystem::path&) {
  return core::unsupported("exchange of two names");
}

core::Result<Folder> Folder::open(const std::filesystem::path& path) {
  auto status = file_status(path, false);
  if (!status) return status.error();
  if (!status->is_dir) return win::error_of(ERROR_DIRECTORY);
  Folder folder;
  folder.path_ = path;
  return folder;
}

core::Result<std::uint64_t> Folder::volume() const {
  auto status = file_status(path_, false);
  if (!status) return status.error();
  return status->device;
}

core::Result<FileStatus> Folder::status(std::string_view name) const { return file_status(path_ / core::utf8_path(name), false); }

core::Result<ItemIdentity> Folder::identity(std::string_view name) const { return item_identity(path_ / core::utf8_path(name)); }

// A kept file keeps its list through ReplaceFile at the rename (RenameOver::ReplaceKeepingAccess).
// Others may read it while it fills, but not delete it: that is its lock here.
core::Result<core::UniqueFd> Folder::make_file(std::string_view name, const std::optional<FileStatus>&) const {
  auto sd = win::descriptor_for_mode(0644, false);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::Handle file(::CreateFileW(win::wide_path(path_ / core::utf8_path(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ, sd.get() ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win::last_error();
  return file.to_fd();
}

core::Result<core::UniqueFd> Folder::make_unnamed_file(const std::optional<FileStatus>&) const {
  return core::unsupported("a file without a name");
}

core::Status Folder::name_file(int, std::string_view) const { return core::unsupported("a file without a name"); }

core::Status Folder::make_folder(std::string_view name) const { return make_dir(path_ / core::utf8_path(name)); }

core::Status Folder::remove(std::string_view name) const { return remove_tree(path_ / core::utf8_path(name)); }

core::Status Folder::rename(std::string_view name, const Folder& to, std::string_view to_name, RenameOver over) const {
  const std::wstring from = win::wide_path(path_ / core::utf8_path(name));
  const std::wstring target = win::wide_path(to.path_ / core::utf8_path(to_name));
  switch (over) {
    case RenameOver::ReplaceKeepingAccess:
      // ReplaceFile keeps the replaced file's list and attributes; a new name is a plain move.
      if (::ReplaceFileW(target.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return {};
      [[fallthrough]];
    case RenameOver::Replace:
      if (!::MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win::last_error();
      return {};
    case RenameOver::Refuse:
      if (!::MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return win::last_error();
      return {};
    case RenameOver::Exchange:
      return core::unsupported("exchange of two names");
  }
  return core::unsupported("rename");
}

// The file system journals its names: nothing to flush.
void Folder::sync() const {}

// The shares' copies go file by file through the storage here.
core::Status copy_tree(const std::filesystem::path&, const std::filesystem::path&, const std::function<void(int)>&) {
  return core::unsupported("copy of a tree");
}

core::Status copy_tree(const std::filesystem::path&, const Folder&, std::string_view, const std::function<void(int)>&) {
  return core::unsupported("copy of a tree");
}

// A removal that fails midway is answered for what it left (the caller copes); nothing is probed.
core::Status check_removable(const std::filesystem::path&) { return {}; }

// Files only: one that a writer has open cannot be deleted, which is the lock here.
std::size_t remove_unheld_temps(const std::filesystem::path& root) {
  std::size_t removed = 0;
  auto entries = read_dir(root);
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    const auto path = root / core::utf8_path(entry.name);
    if (entry.status.is_link) continue;
    if (entry.status.is_dir) {
      if (!is_replacement_temp_name(entry.name)) removed += remove_unheld_temps(path);
      continue;
    }
    // This run's own may be in use by a request; the item must be the one recorded under the name.
    if (!is_replacement_temp_name(entry.name) || is_this_runs_temp_name(entry.name)) continue;
    const auto identity = item_identity(path);
    const Leftover leftover = identity ? leftover_of(entry.name, *identity) : Leftover::Keep;
    // One recorded only as about to be made goes only as it was made: empty.
    if (leftover == Leftover::Keep || (leftover == Leftover::RemoveIfEmpty && entry.status.size != 0)) continue;
    if (::DeleteFileW(win::wide_path(path).c_str())) {
      forget_temp(entry.name);
      ++removed;
    }
  }
  return removed;
}

}  // namespace platform
