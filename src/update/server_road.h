// One update attempt of the running program file, and its check-only twin.
//
// An attempt first tries the signed release store: a program in a bundle folder updates that
// folder; any other copy installs or refreshes the per-user bundle. Only when the store cannot be
// reached, or does not apply, does it take the older server road: it asks the update server for
// the description of the newest program file (AppData), downloads the file into memory (at most
// 512 MiB), checks its SHA-256 against the description, its signer (signer_key.h: the release key
// the build trusts, for every process, whatever the running file carries) and the version inside
// it (never older than this build) before anything is written, writes it beside the program as
// "quillmere.exe.new" (0755, never through a link) and renames it over the program path, the old
// file keeping a retired name (retired_files.h) until a later start deletes it. The files that
// ship with the program (signer_key.h's release files: quillmere.com and the debug tables) come
// from the same folder of the server, each installed beside it the same way when its bytes have
// the hash that the new program names (a file already beside it with those bytes stays, and a
// file's debug tables are installed only with it); the result names those that could not be
// installed. While the running program is the newest, every attempt installs the files it names
// that are not beside it as named (refused or missing once, changed since), and logs them. The new
// files take effect at the next start.
//
// Everything blocks on the caller's thread; nothing here retries (update_entry.h does) or logs,
// apart from the release store's lines, the fall-back line and the lines on files installed beside
// the running program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "api/wire_types.h"
#include "core/result.h"
#include "update/file_system.h"
#include "update/log_sink.h"
#include "update/update_error.h"

namespace update {

// The body of the program file is read into memory up to this size; a longer one is cut here
// (and then fails the SHA-256 check).
inline constexpr std::uint64_t kProgramDownloadCap = std::uint64_t{512} << 20;

inline constexpr std::string_view kUpToDateText = "최신 버전입니다";
inline constexpr std::string_view kSignerMismatchText = "새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다";
inline constexpr std::string_view kOtherPlatformText = "새 파일이 이 컴퓨터의 시스템용 프로그램이 아니어서 설치하지 않았습니다";

// The process-wide "updates are applied in this process" flag: clear at start, set (never
// cleared) by the node service and the installer before they ask for an update. While it is set,
// self_update skips the per-user bundle and check_and_update never hands the update to the node
// service. Safe from any thread.
void set_updates_in_process();
bool updates_in_process();

// The update server's agent: 30 s to connect, 50 s for a whole request with its body, at most 5
// redirects to any http or https address but never from https to http, no token.
api::HttpSettings update_server_settings();

// The server text with white space trimmed at both ends, then every trailing "/" removed.
std::string trim_update_server(std::string_view server);

// GET {server}/channel/{channel}/appdata/windows/latest (`server` already trimmed; the channel
// inserted as it is). -1206 when the server cannot be reached, -1200 "HTTP {status}" for any
// status but 200, -8000 for a body that is not an AppData record, -100 for an empty so_name or
// hash.
UpdateResult<api::AppData> fetch_latest_app_data(api::HttpAgent& agent, std::string_view server,
                                                 std::string_view channel);

// True for a plain file name ending in ".exe" in any letter case: not empty, no "/" or "\", and not
// exactly ".exe".
bool is_acceptable_exe_name(std::string_view name);

// The program path with its extension replaced by "exe.new" (quillmere.exe.new).
std::filesystem::path new_exe_path(const std::filesystem::path& program);

// Puts the new file in the running program's place without a moment in which the path names no
// program: the running file gets the retired name as a second name (a hard link), then the new
// file is renamed over the path. Where links fail, two renames, the first undone when the second
// fails. On failure the program path still names the running file.
core::Status swap_exe_files(FileSystem& files, const std::filesystem::path& running, const std::filesystem::path& retired,
                            const std::filesystem::path& new_file);

// -1201 with the I/O error's text.
UpdateError download_error(const core::Error& error);
// -1202: "이 컴퓨터는 노드 서비스가 설치 폴더를 업데이트합니다. 잠시 뒤 Quillmere를 다시 실행하세요" when
// access was denied (EACCES, EPERM) and the machine-wide settings file exists; else "새 파일을 쓸 수
// 없습니다 ({error})".
UpdateError write_new_failed_error(const core::Error& error);
// Deletes the new file (a failure ignored) and gives -1202 "파일을 바꿀 수 없습니다 ({error}). 설치
// 폴더에 쓰려면 관리자 권한이 필요할 수 있습니다".
UpdateError replace_failed_error(FileSystem& files, const std::filesystem::path& new_file, const core::Error& error);

// What an attempt works on; the defaults are the running program, the real file system and the log.
struct RoadOptions {
  // Unset: the running program. An empty path: the program's path is unknown.
  std::optional<std::filesystem::path> program;
  FileSystem* files = nullptr;
  std::uint64_t download_cap = kProgramDownloadCap;
  LogSink log;  // empty: settings::service_log
};

// One update attempt. The version text (for the per-user bundle "{version} (Flutter 앱)"; on the
// server road the AppData version, else the first 8 characters of its hash, followed by " (함께 설치하지
// 못한 파일: {name} ({reason}), …)" when files that ship with it could not be installed) or the UpdateError of
// the step that failed. -1205 when the running program is current, the newest file is the blocked
// one (`block_hash`, not empty), carries a refused file name or is an older version (by its
// description or by the version inside it); -1202 (kSignerMismatchText) for a file not signed by
// the release key and -1202 (kOtherPlatformText) for one not marked as built for this system,
// before anything is written.
UpdateResult<std::string> self_update(std::string_view server, std::string_view block_hash, std::string_view channel,
                                      const RoadOptions& options = {});

// The check-only twin: the version of a newer program file, nothing when there is none (or its file
// name is refused), or an error. Never downloads a program file or changes anything.
UpdateResult<std::optional<std::string>> query_available_update(std::string_view server, std::string_view block_hash,
                                                                std::string_view channel,
                                                                const RoadOptions& options = {});

}  // namespace update
