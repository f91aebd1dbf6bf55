// Runs a program to its end and keeps its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/process.h"

namespace test_support {

struct RunOutput {
  int code = -1;  // -1 when the program could not be run
  std::string out;
  std::string err;
};

// Standard error passes through `err_file`, which is overwritten.
inline RunOutput run_all_output(const std::filesystem::path& program, const std::vector<std::string>& args,
                                platform::SpawnOptions options, const std::filesystem::path& err_file) {
  options.stderr_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto r = platform::run_capture(program, args, options);
  ::close(options.stderr_fd);
  RunOutput out;
  if (r) {
    out.code = r->exit_code;
    out.out = r->output;
  }
  out.err = platform::read_file(err_file).value_or("");
  return out;
}

}  // namespace test_support
