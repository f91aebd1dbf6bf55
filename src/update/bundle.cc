#include "update/bundle.h"

#include <mutex>

#include "core/unicode.h"
#include "platform/known_folders.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// A file: its attributes can be read (links followed) and it is neither a folder nor a link.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) return false;
  return fs::is_regular_file(p, ec);
}

std::mutex bundle_mu;
std::optional<fs::path> bundle_cell;  // guarded by bundle_mu

}  // namespace

bool is_dev_build_path(const fs::path& program) {
  if (program.empty()) return false;
  std::string text = core::ascii_lower(program.string());
  for (char& c : text)
    if (c == '/') c = '\\';
  return text.find("\\target\\debug\\") != std::string::npos || text.find("\\target\\release\\") != std::string::npos;
}

bool is_dev_build() { return is_dev_build_path(platform::program_path()); }

std::optional<fs::path> per_user_bundle_dir() {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Quillmere" / "app";
}

void set_bundle_dir(const fs::path& folder) {
  std::lock_guard lock(bundle_mu);
  if (!bundle_cell) bundle_cell = folder;
}

std::optional<fs::path> bundle_dir() {
  std::lock_guard lock(bundle_mu);
  return bundle_cell;
}

std::optional<fs::path> find_ui_executable() {
  if (is_dev_build()) return std::nullopt;
  const fs::path& program = platform::program_path();
  if (program.empty() || !program.has_parent_path()) return std::nullopt;
  fs::path beside = program.parent_path() / kUiProgramName;
  if (is_plain_file(beside)) return beside;
  auto folder = bundle_dir();
  if (!folder) folder = per_user_bundle_dir();
  if (!folder) return std::nullopt;
  fs::path ui = *folder / kUiProgramName;
  if (is_plain_file(ui) && is_plain_file(*folder / kInstalledStateName)) return ui;
  return std::nullopt;
}

std::optional<fs::path> dev_ui_executable() {
  if (!is_dev_build()) return std::nullopt;
  const fs::path& program = platform::program_path();
  if (program.empty() || !program.has_parent_path()) return std::nullopt;
  const fs::path tail = fs::path("ui") / "build" / "windows" / "x64" / "runner" / "Release" / kUiProgramName;
  for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
    for (const fs::path& base : {dir / "quillmere-app", dir}) {
      if (is_plain_file(base / tail)) return base / tail;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

}  // namespace update
