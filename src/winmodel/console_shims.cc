#include "winmodel/console_shims.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/json.h"
#include "core/unicode.h"
#include "platform/known_folders.h"
#include "winmodel/shim_tools.h"

namespace winmodel {
namespace {

void log_call(std::string_view name, const std::vector<std::string>& args) {
  auto file = platform::env_text("QUILLMERE_SHIM_LOG");
  if (!file || file->empty()) return;
  core::json::Writer w;
  w.begin_array();
  w.string(name);
  for (const auto& a : args) w.string(a);
  w.end_array();
  std::string line = w.take() + "\n";
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::string console_program_name(std::string_view argv0) {
  auto slash = argv0.find_last_of("/\\");
  if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
  std::string name = core::ascii_lower(argv0);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

int run_console_program(std::string_view name, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  const std::string program = console_program_name(name);
  log_call(program, args);
  if (program == "sc") return sc_main(args, out, err);
  if (program == "schtasks") return schtasks_main(args, out, err);
  if (program == "netsh") return netsh_main(args, out, err);
  if (program == "icacls") return icacls_main(args, out, err);
  if (program == "tasklist") return tasklist_main(args, out, err);
  if (program == "reg") return reg_main(args, out, err);
  if (program == "tscon") return tscon_main(args, out, err);
  err << "quillmere-winshim: no console program called '" << program << "'\n";
  return 1;
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (core::ascii_iequals(args[i], name)) return args[i + 1];
  return std::nullopt;
}

bool has_option(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (core::ascii_iequals(a, name)) return true;
  return false;
}

std::filesystem::path model_file(const char* variable, const char* fallback) {
  if (auto v = platform::env_text(variable); v && !v->empty()) return *v;
  return fallback;
}

}  // namespace winmodel
