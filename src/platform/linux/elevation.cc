#include "platform/elevation.h"

#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/terminal_sessions.h"

extern char** environ;

namespace platform {
namespace {

// pkexec's answers when the user dismissed the prompt or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;

bool passed_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"ProgramData", "ProgramFiles", "SystemRoot", "APPDATA",
                                                "LOCALAPPDATA", "USERPROFILE",  "COMPUTERNAME", "USERNAME"};
  for (auto n : kNames)
    if (n == name) return true;
  return name.starts_with("QUILLMERE_") && name != "QUILLMERE_SCM_CHANNEL";
}

}  // namespace

WinResult<std::uint32_t> run_as_administrator(const std::filesystem::path& program, std::string_view parameter) {
  using R = WinResult<std::uint32_t>;
  if (env_text("QUILLMERE_ELEVATION") == "deny") return R::failure(winerr::kCancelled);

  std::filesystem::path file = program;
  std::vector<std::string> args{std::string(parameter)};
  const bool elevated = wts::is_local_system();
  if (!elevated) {
    auto pkexec = find_in_path("pkexec");
    if (!pkexec) return R::failure(winerr::kCancelled);
    std::vector<std::string> wrapped{"env"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (passed_variable(entry.substr(0, entry.find('=')))) wrapped.emplace_back(entry);
    }
    wrapped.push_back(program.string());
    wrapped.emplace_back(parameter);
    file = *pkexec;
    args = std::move(wrapped);
  }
  SpawnOptions options;
  options.env["QUILLMERE_SCM_CHANNEL"] = std::nullopt;
  auto pid = spawn_process(file, args, options);
  if (!pid) return R::failure(elevated ? winerr::kFileNotFound : winerr::kCancelled);
  auto code = wait_process(*pid);
  if (!code) return std::uint32_t{1};
  if (!elevated && (*code == kPkexecDismissed || *code == kPkexecNotAuthorised)) return R::failure(winerr::kCancelled);
  return static_cast<std::uint32_t>(*code);
}

}  // namespace platform
