#include "update/bundle.h"

#include "platform/known_folders.h"
#include "update/installed_state.h"

namespace update {
namespace {

namespace fs = std::filesystem;

}  // namespace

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
  if (is_plain_file(ui) && is_plain_file(*folder / kInstalledStateFile)) return ui;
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
