// pipe_server: the command pipe served as the node service serves it (updates applied in this
// process, the handler spaced_pipe_command), for the end-to-end tests of the pipe.
//
//   pipe_server                 serves until it is ended or restarts itself after an update;
//                               QM_AS_SERVICE_MANAGER=1 behaves as started by the service manager;
//                               QM_PIPE_CHECK_SPACING_MS spaces the checks otherwise than the
//                               service's minute
//   pipe_server --host-service  the successor a restart starts: writes the QUILLMERE_RELAUNCH value
//                               it was given to the file QM_SUCCESSOR_MARK and ends
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/known_folders.h"
#include "service/command_pipe.h"
#include "update/pipe_command.h"
#include "update/relaunch.h"
#include "update/server_road.h"

int main(int argc, char** argv) {
  (void)platform::program_path();
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--host-service") == 0) {
    const char* mark = std::getenv("QM_SUCCESSOR_MARK");
    const char* relaunched = std::getenv("QUILLMERE_RELAUNCH");
    if (mark) std::ofstream(mark) << "QUILLMERE_RELAUNCH=" << (relaunched ? relaunched : "");
    return 0;
  }
  if (const char* scm = std::getenv("QM_AS_SERVICE_MANAGER"); scm && std::strcmp(scm, "1") == 0)
    update::set_started_by_scm(true);
  update::set_updates_in_process();
  std::chrono::milliseconds spacing = update::kPipeCheckSpacing;
  if (const char* ms = std::getenv("QM_PIPE_CHECK_SPACING_MS")) spacing = std::chrono::milliseconds(std::atoll(ms));
  service::command_pipe_server(update::spaced_pipe_command(spacing));
}
