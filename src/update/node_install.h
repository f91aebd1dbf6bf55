// The update steps of --install-node (the installer itself lives in service, below this library):
// the program's own update through the update entry, and the release bundle for the installed
// folder.
#pragma once

#include "service/install_node.h"

namespace update {

// update_program sets updates_in_process (the installer is privileged: never the unsigned server
// road) and runs check_and_update; update_bundle runs install_from_channel.
service::InstallRoads node_install_roads();

}  // namespace update
