#include "update/installed_state.h"

#include "core/json.h"
#include "platform/file_util.h"

namespace update {

std::string installed_state_json(const InstalledState& s) {
  core::json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.member("seq", s.seq);
  w.member("version", s.version);
  w.member("commit", s.commit);
  w.member("package_sha256", s.package_sha256);
  w.key("manifest");
  write_manifest(w, s.manifest);
  w.key("old_files");
  w.begin_array();
  for (const std::string& f : s.old_files) w.string(f);
  w.end_array();
  w.end_object();
  return w.take();
}

core::Result<InstalledState> parse_installed_state(std::string_view bytes) {
  return core::json::parse<InstalledState>(bytes);
}

std::optional<InstalledState> read_installed_state(const std::filesystem::path& folder) {
  auto bytes = platform::read_file(folder / kInstalledStateFile);
  if (!bytes) return std::nullopt;
  auto state = parse_installed_state(*bytes);
  if (!state) return std::nullopt;
  return std::move(state).value();
}

}  // namespace update
