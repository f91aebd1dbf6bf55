#include "update/retired_files.h"


#include "core/unicode.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "update/install_layout.h"
#include "update/release_installer.h"

namespace update {
namespace {

namespace fs = std::filesystem;

fs::path with_extension(fs::path path, const std::string& extension) {
  path.replace_extension(extension);
  return path;
}

// "{extension}", or "{extension}-{ms}" when that is taken by what cannot be deleted.
fs::path free_retired_path(const fs::path& program, const std::string& extension, FileSystem& files, core::Clock& clock) {
  const fs::path candidate = with_extension(program, extension);
  if (!platform::file_status(candidate, false)) return candidate;
  if (files.remove(candidate)) return candidate;
  return with_extension(program, extension + "-" + std::to_string(core::unix_millis(clock.wall_now())));
}

}  // namespace

fs::path retired_exe_path(const fs::path& program, FileSystem& files, core::Clock& clock) {
  return free_retired_path(program, "exe.old", files, clock);
}

fs::path retired_shipped_file_path(const fs::path& program, std::string_view name, FileSystem& files, core::Clock& clock) {
  return free_retired_path(program, "exe.old-" + std::string(name), files, clock);
}

void cleanup_retired_files(FileSystem& files) {
  if (auto folder = managed_install_dir()) prune_old_files(*folder, files);
  auto program = running_exe_path();
  if (!program || !program->has_filename() || !program->has_parent_path()) return;
  const std::string prefix = core::lossy_utf8(program->filename().string()) + ".old";
  std::error_code ec;
  fs::directory_iterator it(program->parent_path(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!core::lossy_utf8(it->path().filename().string()).starts_with(prefix)) continue;
    (void)files.remove(it->path());
  }
}

}  // namespace update
