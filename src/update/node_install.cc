#include "update/node_install.h"

#include <variant>

#include "update/release_installer.h"
#include "update/server_road.h"
#include "update/update_entry.h"

namespace update {

service::InstallRoads node_install_roads() {
  service::InstallRoads roads;
  roads.update_program = [](const settings::Config& config) {
    using Outcome = service::ProgramUpdate::Outcome;
    set_updates_in_process();
    auto result = check_and_update(config.server_url, config.update_channel, config.update_block_hash);
    if (result) return service::ProgramUpdate{Outcome::Installed, result.value(), 0, {}};
    if (result.error().code == kNothingToDo) return service::ProgramUpdate{Outcome::Newest, {}, 0, {}};
    return service::ProgramUpdate{Outcome::Failed, {}, result.error().code, result.error().message};
  };
  roads.update_bundle = [](const std::filesystem::path& folder, const std::function<void(const std::string&)>& log) {
    using Outcome = service::BundleUpdate::Outcome;
    auto result = install_from_channel(folder, log);
    if (!result) return service::BundleUpdate{Outcome::Failed, {}, result.error().code, result.error().message};
    const DistSyncResult& done = result.value();
    if (auto* installed = std::get_if<Installed>(&done)) return service::BundleUpdate{Outcome::Installed, installed->version, 0, {}};
    if (auto* unreachable = std::get_if<Unreachable>(&done))
      return service::BundleUpdate{Outcome::Unreachable, {}, 0, unreachable->notes};
    return service::BundleUpdate{Outcome::Current, {}, 0, {}};
  };
  return roads;
}

}  // namespace update
