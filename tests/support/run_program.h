// Test helper: runs a program to its end with standard output and standard error collected.
// Standard output is read until every process holding it has closed it, so a detached child the
// program started has ended too when this returns.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/process.h"

namespace test_support {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Standard error goes through `err_file`, which is replaced.
inline RunResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                             platform::SpawnOptions options, const std::filesystem::path& err_file) {
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  options.stderr_fd = err_fd;
  auto r = platform::run_capture(exe, args, options);
  ::close(err_fd);
  RunResult out;
  if (r) {
    out.code = r->exit_code;
    out.out = r->output;
  }
  out.err = platform::read_file(err_file).value_or("");
  return out;
}

}  // namespace test_support
