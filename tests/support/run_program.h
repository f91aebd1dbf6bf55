// Test helper: runs a program to its end with standard output and standard error collected.
// Standard output is read until every process holding it has closed it, so a detached child the
// program started has ended too when this returns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/process.h"

namespace test_support {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A program's text with Windows' line ends (its standard streams are in text mode there) as "\n".
inline std::string unix_lines(std::string text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
#else
  return text;
#endif
}

// Standard error goes through `err_file`, which is replaced.
inline RunResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                             platform::SpawnOptions options, const std::filesystem::path& err_file) {
  auto r = [&] {
    auto err_fd = platform::open_file(err_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    options.stderr_fd = err_fd ? err_fd->get() : -1;
    return platform::run_capture(exe, args, options);
  }();
  RunResult out;
  out.err = unix_lines(platform::read_file(err_file).value_or(""));
  if (!r) {
    out.err += "(the run failed: " + r.error().message + ")";  // shown by a failing expectation
    return out;
  }
  out.code = r->exit_code;
  out.out = unix_lines(r->output);
  return out;
}

}  // namespace test_support
