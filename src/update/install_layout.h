// Where the program runs from and what that place is: the program folder, the three known bundle
// folders (the per-user %LOCALAPPDATA%\Quillmere\app, the machine-wide program folder of
// service::installed_exe_path, and the program folder itself when it holds a bundle), the install
// scope, the development-build test, the version shown in the list of installed apps, and the step
// after a per-user bundle install that moves the user's shortcuts, link scheme and autostart value
// onto the bundle's program file.
//
// Every path here comes from platform::program_path(), the path the process started from. Nothing
// reports an error: unknown paths and unset variables give none, false or InstallScope::Unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/log_sink.h"
#include "update/release_paths.h"

namespace update {

inline constexpr const char* kProgramFileName = "quillmere.exe";

// The uninstall entry whose DisplayVersion sync_uninstall_version corrects (made by the
// installation outside this program): under HKLM for the per-computer scope, HKCU otherwise.
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";

// A file in the sense of the install rules: its attributes can be read (links followed) and it is
// neither a folder nor a link.
bool is_plain_file(const std::filesystem::path& path);

// Path equality as the system compares names (core::same_path): runs of separators and trailing
// separators do not matter; letter case does on Linux, not on Windows.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's path; none when the system cannot tell it.
std::optional<std::filesystem::path> running_exe_path();

// %LOCALAPPDATA%\Quillmere\app (on Linux without LOCALAPPDATA: in the user's data folder); none
// without either. The folder need not exist.
std::optional<std::filesystem::path> per_user_bundle_dir();

// True when the folder holds quillmere-dist.json or quillmere_ui.exe as a file, or is the folder of
// service::installed_exe_path.
bool is_bundle_dir(const std::filesystem::path& folder);
// The program folder when it is a bundle folder. The overloads with a program path answer for a
// program at that path (empty: unknown) instead of the running one.
std::optional<std::filesystem::path> managed_install_dir();
std::optional<std::filesystem::path> managed_install_dir(const std::filesystem::path& program);
// classify_install_path of the program folder, ProgramFiles and LOCALAPPDATA (empty texts when
// unknown, unset or not text).
InstallScope install_scope();
InstallScope install_scope(const std::filesystem::path& program);
// The version of the folder's installed state; none when the whole state does not read.
std::optional<std::string> installed_version(const std::filesystem::path& folder);

// True when the running program lies below a target/debug or target/release folder (ASCII letter
// case ignored; on Linux "/" plays the part of "\").
bool is_dev_build();
bool is_dev_build_path(const std::filesystem::path& program);

// The process-wide bundle folder recorded by a per-user bundle install: set once (the first
// setting wins), never cleared. The hand-over and the relaunch use it in place of the per-user
// bundle folder. Safe from any thread.
void set_bundle_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> bundle_dir();

// Sets the uninstall entry's DisplayVersion to this build's version when it holds another text,
// and logs "[update] 앱 목록(설정 → 앱)의 버전을 {old} → 0.3.10 로 맞췄습니다" through
// settings::service_log. Acts once per process (the first of several threads wins), never in a
// development build; a missing key or value, a value of another type or longer than 256 bytes of
// UTF-16 with its NUL, and a failed write change nothing and log nothing.
void sync_uninstall_version();
// The same without the once-per-process rule, for a program at `program`.
void correct_uninstall_version(const std::filesystem::path& program);

// After an install into the per-user bundle folder: when the folder's quillmere.exe is a file,
// records the folder (set_bundle_dir), makes the Start-menu entries for that program, registers the
// link scheme and, only where an autostart value exists, rewrites it (with the XDG autostart entry)
// to start that program. QUILLMERE_TEST_NO_REGISTRY set to any text skips the link scheme and the
// autostart value. One line goes to `log`: "[update] 이 사용자의 Quillmere를 {folder} 의 묶음(Flutter
// 앱)으로 옮겼습니다 (시작 메뉴: Ok(\"...\") or Err(\"...\"), 링크: true|false)".
void register_run_and_shortcuts(const std::filesystem::path& folder, const LogSink& log);

// A result text as the log line above writes it: in double quotes, with backslash escapes for
// quotes, backslashes and control characters (\n, \r, \t, \0, else \u{hex}).
std::string quoted_escaped(std::string_view text);

}  // namespace update
