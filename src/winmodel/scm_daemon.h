// The service-manager model's daemon (quillmere-scmd): the Windows service control manager as the
// node service and its installer meet it, over the protocol of platform/service_manager_protocol.h.
//
// Folder layout (all in Options::dir, created 0755 when missing):
//   scm.sock       the request socket, mode 0666 (rights are decided per caller uid);
//   services.json  the records: registration values, state, pid, Win32 exit code, delete pending;
//                  rewritten atomically after every change, read at start (every state STOPPED);
//   scmd.log       the daemon's log; started services write their standard output and error here.
//
// Services are the daemon's children. Each gets the daemon's environment restricted to the
// Windows-named folders and names, PATH, HOME, TMPDIR, LANG and every QUILLMERE_*/QUILLVAULT_*
// variable (never a caller's), plus its channel socket as descriptor 3, named by
// QUILLMERE_SCM_CHANNEL. Standard input is /dev/null.
//
// Windows behaviour kept: the dispatcher must connect within the start time-out (1053, the
// process is killed); the state is only what the service reported (STOPPED, with Win32 exit code
// 1067, when it ended without reporting); controls go to the service's handler and its answer comes
// back; an end without a STOPPED report, or with the failure-actions flag a STOPPED report with a
// non-zero Win32 exit code, is a failure that runs the next failure action after its delay (the
// last one repeats; the count starts again after the reset period); a deleted service stays,
// marked, until it stops. Automatic-start services start with the daemon. SIGTERM or SIGINT sends
// the shutdown control to services that accept it, kills what is left after 5 s and ends the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/result.h"

namespace winmodel {

class ScmDaemon {
 public:
  struct Options {
    std::filesystem::path dir;
    // How long StartService waits for the service's dispatcher (30 s on Windows).
    std::chrono::milliseconds start_timeout{30'000};
  };

  explicit ScmDaemon(Options options);
  ~ScmDaemon();
  ScmDaemon(const ScmDaemon&) = delete;
  ScmDaemon& operator=(const ScmDaemon&) = delete;

  // Serves until SIGTERM or SIGINT. The caller blocks both signals in every thread before it
  // calls (the daemon waits for them with a signal descriptor). Fails when the folder or the
  // socket cannot be set up.
  core::Status run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace winmodel
