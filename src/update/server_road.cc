#include "update/server_road.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "core/helpers.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/local_files.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "update/install_layout.h"
#include "update/release_fetch.h"
#include "update/release_installer.h"
#include "update/retired_files.h"
#include "update/release_settings.h"
#include "update/signer_key.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// The description of the newest file is a small record; a longer body is cut and then fails to read.
constexpr std::uint64_t kAppDataCap = 1u << 20;

std::atomic<bool> g_updates_in_process{false};

std::string http_status_text(int status) { return "HTTP " + std::to_string(status); }

// The Content-Length a reply announces, when it is a plain decimal number.
std::uint64_t announced_length(const api::HttpResponse& response) {
  auto text = response.header("Content-Length");
  std::uint64_t n = 0;
  if (!text || text->empty()) return 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

// The program an attempt works on; none when its path is unknown.
std::optional<fs::path> road_program(const RoadOptions& options) {
  if (!options.program) return running_exe_path();
  if (options.program->empty()) return std::nullopt;
  return *options.program;
}

LogSink road_log(const RoadOptions& options) {
  if (options.log) return options.log;
  return [](const std::string& line) { settings::service_log(line); };
}

void log_store_unreachable(const LogSink& log, const Unreachable& unreachable) {
  log("[update] 배포 저장소에 닿지 않아 서버로 확인합니다 (" + unreachable.notes + ")");
}

// The running program file as it lies on disk: its hash and the files it names.
struct OwnFile {
  std::string sha256;
  std::vector<ReleaseFile> shipped;
};

OwnFile own_file(const std::optional<fs::path>& program) {
  if (!program) return {};
  auto mapped = platform::MappedFile::open(*program);
  if (!mapped) return {};
  return OwnFile{core::sha256_hex(mapped->bytes()), release_files_of(mapped->bytes())};
}

// Whether the newest file is the one this program already runs, or the blocked one.
bool is_current(const api::AppData& data, std::string_view block_hash, const OwnFile& own) {
  if (data.hash == own.sha256) return true;
  return !block_hash.empty() && block_hash == data.hash;
}

std::string version_of(const api::AppData& data) {
  if (!data.version.empty()) return data.version;
  return std::string(core::cut_chars(data.hash, 8));
}

UpdateError up_to_date() { return UpdateError{kNothingToDo, std::string(kUpToDateText)}; }

// Whether `version` names a version older than this build's (an empty or unreadable one does not).
bool is_older(std::string_view version) {
  auto order = compare_versions(version, core::kProgramVersion);
  return order && *order < 0;
}

UpdateResult<std::string> download_program(api::HttpAgent& agent, const std::string& url, std::uint64_t cap) {
  api::HttpRequest request;
  request.url = url;
  auto response = agent.send(request);
  if (!response) return UpdateError{kDownloadFailed, response.error().message};
  if (response->status() != 200) return UpdateError{kDownloadFailed, http_status_text(response->status())};
  auto body = read_body_capped(*response, cap, announced_length(*response));
  if (!body) return download_error(body.error());
  return std::move(body).value();
}

// A file that ships with the program, downloaded, checked and written beside it as "{name}.new".
struct StagedFile {
  std::string name;
  fs::path target, staged;
};

// The files that ship with the program and could not be installed, each with the reason.
struct NotInstalled {
  std::vector<std::pair<std::string, std::string>> files;

  void add(const std::string& name, const std::string& reason) { files.emplace_back(name, reason); }
  // A file's debug tables ("quillmere.com.debug" of "quillmere.com") belong to its bytes: they are
  // installed with the file or beside a file already current, never beside an old one. The reason
  // when they stay for that.
  std::optional<std::string> holds_back(const std::string& name) const {
    for (const auto& [file, reason] : files)
      if (name == file + ".debug") return file + " 없이 바꾸지 않았습니다";
    return std::nullopt;
  }
  // "{name} ({reason}), …"
  std::string text() const {
    std::string out;
    for (const auto& [file, reason] : files) out += (out.empty() ? "" : ", ") + file + " (" + reason + ")";
    return out;
  }
};

// The files of `shipped` whose bytes beside the program are not the ones named (missing, refused
// once, or changed since), the program's own name aside, each before its debug tables.
std::vector<ReleaseFile> files_to_install(const std::vector<ReleaseFile>& shipped, const fs::path& program) {
  std::vector<ReleaseFile> wanted;
  for (const ReleaseFile& file : shipped) {
    if (core::ascii_lower(file.name) == core::ascii_lower(core::path_utf8(program.filename()))) continue;
    const fs::path beside = program.parent_path() / core::utf8_path(file.name);
    if (core::sha256_file_hex(beside).value_or("") != file.sha256) wanted.push_back(file);
  }
  std::stable_partition(wanted.begin(), wanted.end(), [](const ReleaseFile& f) { return !f.name.ends_with(".debug"); });
  return wanted;
}

// Fetches each file from the same place, keeps only bytes of the hash the signed program gives for
// it, and writes them beside the program.
std::vector<StagedFile> stage_shipped_files(api::HttpAgent& agent, const std::string& folder_url,
                                            const std::vector<ReleaseFile>& wanted, const fs::path& program,
                                            std::uint64_t cap, FileSystem& files, NotInstalled& not_installed) {
  std::vector<StagedFile> staged;
  for (const ReleaseFile& file : wanted) {
    if (auto held = not_installed.holds_back(file.name)) {
      not_installed.add(file.name, *held);
      continue;
    }
    auto bytes = download_program(agent, folder_url + file.name, cap);
    if (!bytes) {
      not_installed.add(file.name, bytes.error().message);
      continue;
    }
    if (core::sha256_hex(*bytes) != file.sha256) {
      not_installed.add(file.name, "SHA-256이 맞지 않습니다");
      continue;
    }
    StagedFile entry{file.name, program.parent_path() / core::utf8_path(file.name), {}};
    entry.staged = fs::path(entry.target) += ".new";
    if (core::Status written = write_whole_file(files, entry.staged, *bytes, 0755); !written) {
      not_installed.add(file.name, written.error().message);
      continue;
    }
    staged.push_back(std::move(entry));
  }
  return staged;
}

// Puts each staged file in its place, in their order. The console side may be running (the command
// that asked for this update came through it): the old file keeps a retired name.
void swap_in_shipped_files(const std::vector<StagedFile>& staged, const fs::path& program, FileSystem& files,
                           NotInstalled& not_installed) {
  for (const StagedFile& file : staged) {
    std::optional<std::string> reason = not_installed.holds_back(file.name);
    if (!reason) {
      std::optional<fs::path> old;
      if (platform::file_status(file.target, false)) old = retired_shipped_file_path(program, file.name, files);
      if (core::Status swapped = swap_in_file(files, file.target, file.staged, old); !swapped)
        reason = swapped.error().message;
    }
    if (!reason) continue;
    (void)files.remove(file.staged);
    not_installed.add(file.name, *reason);
  }
}

// The version text, followed by the files that ship with the program and could not be installed.
std::string installed_text(const api::AppData& data, const NotInstalled& not_installed) {
  std::string text = version_of(data);
  if (not_installed.files.empty()) return text;
  return text + " (함께 설치하지 못한 파일: " + not_installed.text() + ")";
}

// The running program is the newest: the files it names that are not beside it as named (refused
// or not there at its own install, changed since) come from the same folder now. Logged, as no
// result names them.
void repair_shipped_files(api::HttpAgent& agent, const std::string& folder_url, const OwnFile& own,
                          const fs::path& program, std::uint64_t cap, FileSystem& files, const LogSink& log) {
  const std::vector<ReleaseFile> wanted = files_to_install(own.shipped, program);
  if (wanted.empty()) return;
  NotInstalled not_installed;
  const std::vector<StagedFile> staged =
      stage_shipped_files(agent, folder_url, wanted, program, cap, files, not_installed);
  swap_in_shipped_files(staged, program, files, not_installed);
  std::string installed;
  for (const ReleaseFile& file : wanted)
    if (std::none_of(not_installed.files.begin(), not_installed.files.end(),
                     [&](const auto& entry) { return entry.first == file.name; }))
      installed += (installed.empty() ? "" : ", ") + file.name;
  if (!installed.empty()) log("[update] 프로그램과 함께 설치되는 파일을 다시 설치했습니다: " + installed);
  if (!not_installed.files.empty())
    log("[update] 프로그램과 함께 설치되는 파일을 설치하지 못했습니다: " + not_installed.text());
}

}  // namespace

void set_updates_in_process() { g_updates_in_process.store(true); }
bool updates_in_process() { return g_updates_in_process.load(); }

api::HttpSettings update_server_settings() {
  api::HttpSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.total_timeout = std::chrono::seconds(50);
  s.body_cap = kProgramDownloadCap;
  s.max_redirects = 5;
  s.cross_origin_redirects = true;
  return s;
}

std::string trim_update_server(std::string_view server) {
  std::string_view s = core::trim_white_space(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

UpdateResult<api::AppData> fetch_latest_app_data(api::HttpAgent& agent, std::string_view server,
                                                 std::string_view channel) {
  api::HttpRequest request;
  request.url = std::string(server) + "/channel/" + std::string(channel) + "/appdata/windows/latest";
  auto response = agent.send(request);
  if (!response) return UpdateError{kUnreachable, response.error().message};
  if (response->status() != 200) return UpdateError{kServerStatus, http_status_text(response->status())};
  auto body = read_body_capped(*response, kAppDataCap, 4096);
  if (!body) return UpdateError{kUnreadableJson, body.error().message};
  auto data = api::read_app_data(*body);
  if (!data) return UpdateError{kUnreadableJson, data.error().message};
  if (data->so_name.empty() || data->hash.empty())
    return UpdateError{kMissingData, "서버 응답에 so_name 또는 hash가 없습니다"};
  return std::move(data).value();
}

bool is_acceptable_exe_name(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (!core::ascii_lower(name).ends_with(".exe")) return false;
  return name != ".exe";
}

fs::path new_exe_path(const fs::path& program) {
  fs::path p = program;
  p.replace_extension("exe.new");
  return p;
}

core::Status swap_exe_files(FileSystem& files, const fs::path& running, const fs::path& retired, const fs::path& new_file) {
  return swap_in_file(files, running, new_file, retired);
}

UpdateError download_error(const core::Error& error) { return UpdateError{kDownloadFailed, error.message}; }

UpdateError write_new_failed_error(const core::Error& error) {
  if (error.kind == core::ErrorKind::PermissionDenied) {
    if (auto machine = settings::machine_config_path(); machine && is_plain_file(*machine))
      return UpdateError{kLocalFailure, "이 컴퓨터는 노드 서비스가 설치 폴더를 업데이트합니다. 잠시 뒤 Quillmere를 다시 실행하세요"};
  }
  return UpdateError{kLocalFailure, "새 파일을 쓸 수 없습니다 (" + error.message + ")"};
}

UpdateError replace_failed_error(FileSystem& files, const fs::path& new_file, const core::Error& error) {
  (void)files.remove(new_file);
  return UpdateError{kLocalFailure,
                     "파일을 바꿀 수 없습니다 (" + error.message + "). 설치 폴더에 쓰려면 관리자 권한이 필요할 수 있습니다"};
}

UpdateResult<std::string> self_update(std::string_view server, std::string_view block_hash, std::string_view channel,
                                      const RoadOptions& options) {
  const LogSink log = road_log(options);
  FileSystem& files = options.files ? *options.files : real_file_system();
  const std::optional<fs::path> program = road_program(options);

  // 1. A program in a bundle folder updates that folder from the release store.
  if (auto managed = managed_install_dir(program.value_or(fs::path()))) {
    auto result = install_from_channel(*managed, log);
    if (!result) return result.error();
    if (auto* installed = std::get_if<Installed>(&*result)) return installed->version;
    if (std::holds_alternative<AlreadyCurrent>(*result)) return up_to_date();
    log_store_unreachable(log, std::get<Unreachable>(*result));
  } else if (auto bundle = per_user_bundle_dir();
             bundle && !updates_in_process() && !is_dev_build_path(program.value_or(fs::path()))) {
    // 2. Any other copy of an ordinary user installs or refreshes the per-user bundle.
    auto result = install_from_channel(*bundle, log);
    if (!result) return result.error();
    if (!std::holds_alternative<Unreachable>(*result)) {
      register_run_and_shortcuts(*bundle, log);
      return installed_version(*bundle).value_or("") + " (Flutter 앱)";
    }
    log_store_unreachable(log, std::get<Unreachable>(*result));
  }

  // 3. The server road.
  const std::string base = trim_update_server(server);
  api::HttpAgent agent(update_server_settings());
  auto data = fetch_latest_app_data(agent, base, channel);
  if (!data) return data.error();

  // 4-5. Current already (an older version is never taken), or a name this program does not take.
  // The newest program already running still has each file it names beside it as named.
  const std::string folder_url = base + "/channel/" + std::string(channel) + "/binary/windows/";
  const std::uint64_t cap = std::min(options.download_cap, kProgramDownloadCap);
  const OwnFile own = own_file(program);
  if (program && data->hash == own.sha256) repair_shipped_files(agent, folder_url, own, *program, cap, files, log);
  if (is_current(*data, block_hash, own) || is_older(data->version)) return up_to_date();
  if (!is_acceptable_exe_name(data->so_name))
    return UpdateError{kNothingToDo, "서버가 알린 파일 이름 '" + data->so_name + "' 을(를) 받지 않았습니다"};

  // 6-7. The whole file in memory, checked before anything is written.
  auto body = download_program(agent, folder_url + data->so_name, cap);
  if (!body) return body.error();
  if (core::sha256_hex(*body) != data->hash)
    return UpdateError{kIntegrity, "받은 파일의 SHA-256이 맞지 않아 버렸습니다"};
  // Only a file signed by the release key this build trusts, whoever runs and whatever the running
  // file carries; and never an older build than this one (the version inside the signed bytes).
  if (signer_key_of(*body) != kReleaseKeyHex) return UpdateError{kLocalFailure, std::string(kSignerMismatchText)};
  if (program_platform_of(*body) != this_program_platform())
    return UpdateError{kLocalFailure, std::string(kOtherPlatformText)};
  if (auto version = program_version_of(*body); !version || is_older(*version)) return up_to_date();

  // 8-9. The new file beside the program, and the files that ship with it beside theirs.
  if (!program) return UpdateError{kLocalFailure, "실행 파일 위치를 모릅니다"};
  NotInstalled not_installed;
  const std::vector<StagedFile> shipped = stage_shipped_files(
      agent, folder_url, files_to_install(release_files_of(*body), *program), *program, cap, files, not_installed);
  const auto drop_shipped = [&] {
    for (const StagedFile& file : shipped) (void)files.remove(file.staged);
  };
  const fs::path new_file = new_exe_path(*program);
  if (core::Status written = write_whole_file(files, new_file, *body, 0755); !written) {
    drop_shipped();
    return write_new_failed_error(written.error());
  }

  body = std::string();

  // 11-12. The swaps; each retired file stays until a later start deletes it.
  const fs::path retired = retired_exe_path(*program, files);
  if (core::Status swapped = swap_exe_files(files, *program, retired, new_file); !swapped) {
    drop_shipped();
    return replace_failed_error(files, new_file, swapped.error());
  }
  swap_in_shipped_files(shipped, *program, files, not_installed);
  return installed_text(*data, not_installed);
}

UpdateResult<std::optional<std::string>> query_available_update(std::string_view server, std::string_view block_hash,
                                                                std::string_view channel, const RoadOptions& options) {
  const std::optional<fs::path> program = road_program(options);
  if (auto managed = managed_install_dir(program.value_or(fs::path()))) {
    auto answer = dist_check_available(*managed);
    if (answer || answer.error().code != kUnreachable) return answer;
  }
  api::HttpAgent agent(update_server_settings());
  auto data = fetch_latest_app_data(agent, trim_update_server(server), channel);
  if (!data) return data.error();
  if (is_current(*data, block_hash, own_file(program)) || is_older(data->version) ||
      !is_acceptable_exe_name(data->so_name))
    return std::optional<std::string>();
  return std::optional<std::string>(version_of(*data));
}

}  // namespace update
