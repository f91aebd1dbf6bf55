// --uninstall-node: switches unattended access off. Stops and deletes the Windows service
// "Quillmere", then removes the machine-wide marker setup.json and the firewall rule, and returns
// once the screen helpers have seen that and ended. The program
// and bundle files, the machine-wide settings, the folder rights, the state files, the log and the
// WebDAV value stay. Runs with administrator rights, normally through run_elevated.
#pragma once

#include "core/clock.h"
#include "service/installer_services.h"

namespace service {

// 0 when the service is gone (or was never there), 1 when the service manager could not be opened,
// refused the delete, or the service runs on (it did not stop and its process could not be ended);
// then setup.json and the rule stay. Writes install.result either way. `clock` paces the wait for
// the stop (up to about 20 s); `end_process` ends a service that did not stop (empty: the system's).
int uninstall_node_service(core::Clock& clock = core::system_clock(), const EndProcessFn& end_process = {});

}  // namespace service
