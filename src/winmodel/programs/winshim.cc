// quillmere-winshim: the Windows console programs, chosen by the name it is called by
// (sc.exe, schtasks.exe, netsh.exe, icacls.exe, tasklist.exe, reg.exe, tscon.exe). An error code
// above 255 exits with 1.
#include <iostream>
#include <string>
#include <vector>

#include "winmodel/console_shims.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = winmodel::run_console_program(argc > 0 ? argv[0] : "", args, std::cout, std::cerr);
  std::cout.flush();
  // Windows exit codes such as 1060 do not fit an exit status here: the text carries them.
  return code >= 0 && code <= 255 ? code : 1;
}
