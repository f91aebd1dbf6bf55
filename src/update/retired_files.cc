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

}  // namespace

fs::path retired_exe_path(const fs::path& program, FileSystem& files, core::Clock& clock) {
  const fs::path candidate = with_extension(program, "exe.old");
  if (!platform::file_status(candidate, false)) return candidate;
  if (files.remove(candidate)) return candidate;
  return with_extension(program, "exe.old-" + std::to_string(core::unix_millis(clock.wall_now())));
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
