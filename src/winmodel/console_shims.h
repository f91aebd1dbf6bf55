// The Windows console programs the node service, its installer and the diagnostics report run:
// sc, schtasks, netsh, icacls, tasklist, reg and tscon, as one multi-call program
// (quillmere-winshim) linked under their .exe names into a model System32 folder.
//
// Every call first appends its argument vector, the program name without folder and ".exe" first,
// as one JSON array line to the file QUILLMERE_SHIM_LOG (when set), so tests can see exactly what
// was run. Each then acts with the Windows argument forms, output texts and exit codes:
//   sc       on the service-manager model (query, queryex, qc, qfailure, create, config, description,
//            failure, failureflag, start, stop, delete); the exit code is the Windows error.
//   schtasks on a tasks file, QUILLMERE_TASKS_FILE (default /var/lib/quillmere/tasks.json).
//   netsh    advfirewall firewall rules on a rules file, QUILLMERE_FIREWALL_FILE (default
//            /var/lib/quillmere/firewall.json); the host's own firewall is never touched.
//   icacls   a grant to a group (Users, *S-1-5-32-545, is group `users`; another name is the local
//            group of that name): the group gets read and write, folders setgid so new files keep
//            the group; /T applies it to everything below, never through a link.
//   tasklist the processes of /proc, with /FI "IMAGENAME eq NAME", /FO CSV|TABLE and /NH.
//   reg      query, add and delete on the registry model (platform/registry.h).
//   tscon    SESSION /dest:console on the session table; exit 1 and a message on standard error
//            when refused.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace winmodel {

// Runs the console program `name` ("sc", "tscon", ...; any letter case, ".exe" allowed) with
// `args`; gives its exit code. An unknown name prints a message and gives 1.
int run_console_program(std::string_view name, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);

// The program name of an argv[0]: without folder, lower case, without ".exe".
std::string console_program_name(std::string_view argv0);

}  // namespace winmodel
