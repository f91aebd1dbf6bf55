#include "platform/file_util.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/helpers.h"
#include "core/unicode.h"
#include "platform/win/security.h"
#include "platform/win/win_util.h"

namespace platform {
namespace {

// Creates `path` (which must not exist) for writing, with the list that `mode` stands for.
win::Handle create_new(const std::wstring& path, unsigned mode) {
  auto sd = win::descriptor_for_mode(mode, false);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  return win::Handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, sd.get() ? &sa : nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool is_plain_file(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Writes every byte to the handle, going on after short writes.
core::Status write_handle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return win::last_error();
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace

core::Status write_all(int fd, std::string_view bytes) { return write_handle(win::handle_of(fd), bytes); }

core::Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  const std::string name = core::path_utf8(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // lets a folder open, to be told apart below
  if (!options.follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win::Handle file(
      ::CreateFileW(win::wide_path(path).c_str(), GENERIC_READ, win::kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) return win::last_error(name);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return core::io_error(name + ": not a regular file");
    return win::last_error(name);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return core::io_error(name + ": is a link");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return core::io_error(name + ": is a folder");
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return core::io_error(name + ": not a regular file");
  if (options.trusted_owner_only && !win::has_trusted_owner(file.get()))
    return core::permission_denied(name + ": written by another account");
  const auto too_large = [&] {
    return core::io_error(name + ": larger than " + std::to_string(options.max_bytes) + " bytes");
  };
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > options.max_bytes) return too_large();
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return win::last_error(name);
    if (n == 0) return out;
    if (out.size() + n > options.max_bytes) return too_large();  // the file may grow while it is read
    out.append(buf, n);
  }
}

core::Status overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const std::string name = core::path_utf8(path);
  win::Handle file(::CreateFileW(win::wide_path(path).c_str(), GENERIC_WRITE, win::kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return win::last_error(name);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_plain_file(file.get(), info) || info.nNumberOfLinks != 1)
    return core::io_error(name + ": not a regular file of one link");
  // The new bytes go over the old ones before the file is cut to their length.
  if (auto written = write_handle(file.get(), bytes); !written) return written.error().with_context(name);
  if (!::SetEndOfFile(file.get()) || !::FlushFileBuffers(file.get())) return win::last_error(name);
  return {};
}

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {
  other.temp_.clear();
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (fd_ >= 0) core::UniqueFd closed(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::DeleteFileW(win::wide_path(temp_).c_str());
  temp_.clear();
}

// The group is a POSIX notion: on Windows a file's access is its list, which `mode` chooses. A
// kept file keeps its list through ReplaceFile at the commit.
core::Result<FileReplacement> FileReplacement::begin(const std::filesystem::path& target, unsigned mode,
                                                     ReplacedMode replaced, std::optional<unsigned>) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const auto temp = dir / new_replacement_temp_name();
  win::Handle file = create_new(win::wide_path(temp), replaced == ReplacedMode::Keep ? 0644 : mode);
  if (!file) return win::last_error();
  return FileReplacement(target, temp, win::descriptor_of(file.release()));
}

core::Status FileReplacement::write(std::string_view bytes) { return write_all(fd_, bytes); }

core::Status FileReplacement::commit() {
  core::Status done;
  if (!::FlushFileBuffers(win::handle_of(fd_))) done = win::last_error();
  core::UniqueFd closed(std::exchange(fd_, -1));
  closed.reset();
  if (done) {
    const std::wstring from = win::wide_path(temp_), to = win::wide_path(target_);
    // ReplaceFile keeps the replaced file's list and attributes; a new name is a plain move.
    const bool replaced =
        ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) ||
        ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!replaced) done = win::last_error();
  }
  if (!done) {
    discard();
    return done;
  }
  temp_.clear();
  return {};
}

core::Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  const DWORD attributes = ::GetFileAttributesW(win::wide_path(dir).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent != dir.root_path()) QM_TRY(create_dirs(parent, 0755));
  auto sd = win::descriptor_for_mode(mode, true);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (!::CreateDirectoryW(win::wide_path(dir).c_str(), sd.get() ? &sa : nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS)
    return win::last_error();
  return {};
}

core::Result<std::optional<DisplacedItem>> clear_for_file(const std::filesystem::path&) {
  return std::optional<DisplacedItem>();
}

FileLock::FileLock(const std::filesystem::path& lock_file, unsigned mode, std::chrono::milliseconds wait,
                   std::optional<unsigned>) {
  // A link or a folder under the name is never used; a new file gets the list `mode` stands for.
  auto sd = win::descriptor_for_mode(mode, false);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  win::Handle file(::CreateFileW(win::wide_path(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, sd.get() ? &sa : nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !is_plain_file(file.get(), info)) return;
  // LockFileEx has a wait of its own only without a limit: try, and try again a little later,
  // until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      timed_out_ = err == ERROR_LOCK_VIOLATION;
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  fd_ = win::descriptor_of(file.release());
}

FileLock::~FileLock() {
  core::UniqueFd closed(fd_);  // closing releases the lock
}

core::Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  win::Handle in(::CreateFileW(win::wide_path(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in) return win::last_error(core::path_utf8(from));
  // A link in the target's place is opened as itself, and refused.
  win::Handle out(::CreateFileW(win::wide_path(to).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out) return win::last_error(core::path_utf8(to));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_plain_file(out.get(), info)) return core::permission_denied(core::path_utf8(to) + ": not a regular file");
  if (!::SetEndOfFile(out.get())) return win::last_error(core::path_utf8(to));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return win::last_error(core::path_utf8(from));
    if (n == 0) break;
    QM_TRY(write_all(win::descriptor_of(out.get()), std::string_view(buffer.data(), n)));
  }
  if (!::FlushFileBuffers(out.get())) return win::last_error(core::path_utf8(to));
  return {};
}

}  // namespace platform
