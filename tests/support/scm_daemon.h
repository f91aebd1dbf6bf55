// Test helper: a quillmere-scmd daemon of its own in a temporary folder, with QUILLMERE_SCM_DIR
// pointing at it for the test's scope. Tests that use it define QM_SCMD (the daemon's path).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace test_support {

class ScmDaemon {
 public:
  // Starts the daemon in `dir` (made when missing) and waits until it answers.
  explicit ScmDaemon(const std::filesystem::path& dir, std::string start_timeout_ms = "30000")
      : dir_(dir), env_("QUILLMERE_SCM_DIR", dir.string()), start_timeout_ms_(std::move(start_timeout_ms)) {
    start();
  }
  ~ScmDaemon() { stop(); }
  ScmDaemon(const ScmDaemon&) = delete;
  ScmDaemon& operator=(const ScmDaemon&) = delete;

  void start() {
    platform::SpawnOptions options;
    options.die_with_parent = true;
    auto pid = platform::spawn_process(QM_SCMD, {"--dir", dir_.string(), "--start-timeout-ms", start_timeout_ms_},
                                       options);
    if (!pid) return;
    pid_ = *pid;
    eventually([] { return platform::scm::ManagerHandle::open(platform::scm::kManagerConnect).ok(); });
  }
  // SIGTERM and wait: the daemon stops its services first.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)platform::wait_process(pid_);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
  std::string start_timeout_ms_;
  pid_t pid_ = -1;
};

}  // namespace test_support
