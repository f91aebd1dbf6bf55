// quillmere-elevate [--program PATH] OPTION: runs the program (quillmere.exe of this build unless
// --program names another) elevated with OPTION, as the window's unattended-access switch does,
// and prints "OK" or the error text; exits 0 or 1.
#include <cstdio>
#include <string>
#include <string_view>

#include "service/installer_services.h"

int main(int argc, char** argv) {
  std::string program = QM_EXE, option;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--program" && i + 1 < argc) program = argv[++i];
    else option = a;
  }
  if (option.empty()) {
    std::fprintf(stderr, "usage: quillmere-elevate [--program PATH] OPTION\n");
    return 2;
  }
  auto result = service::run_elevated_program(program, option);
  std::printf("%s\n", result ? "OK" : result.error().message.c_str());
  return result ? 0 : 1;
}
