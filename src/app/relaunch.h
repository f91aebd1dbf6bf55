// Starting a fresh copy of the program after an update or from the tray's restart entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app {

// The process-wide "this process is the node service" flag; false until the service mode sets it.
void set_running_as_service(bool on);
bool running_as_service();

// The program file a relaunch starts: quillmere.exe in the bundle folder recorded by a per-user
// bundle install when that file exists there, else the running program file.
std::filesystem::path relaunch_program();

// Starts a new instance with `args` and QUILLMERE_RELAUNCH=1 in its environment (the new instance
// then waits for the old one to let go of the instance lock). "--tray" is added when the main
// window is set and is not in front, not visible or minimised, so a hidden window stays hidden.
// Returns true when the new process was started; the caller then closes its main window.
// In the node service it logs and ends the process with status 1 instead (the service manager
// starts it again) and does not return.
bool relaunch(std::vector<std::string> args);

}  // namespace app
