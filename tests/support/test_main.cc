// The main of every test program. Tests that do not point the program's folders anywhere must
// still never touch the machine's or the user's real ones (/var/lib/Quillmere, ~/.config, ...;
// tests often run as root): unless the environment names them already, every folder variable
// points below a folder of the build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Sets the variable unless the environment names it already. Windows names the user's and the
// machine's folders in every process: there they are always replaced.
void set_default(const char* name, const std::filesystem::path& value) {
#ifdef _WIN32
  const bool system_folder = std::string_view(name) == "ProgramData" || std::string_view(name) == "APPDATA" ||
                             std::string_view(name) == "LOCALAPPDATA";
  if (system_folder || std::getenv(name) == nullptr) {
    ::_putenv_s(name, value.string().c_str());
    ::SetEnvironmentVariableW(std::filesystem::path(name).wstring().c_str(), value.wstring().c_str());
  }
#else
  ::setenv(name, value.c_str(), 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = QM_TEST_FOLDERS;
  for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    set_default(name, base / name);
  // The Windows-facility models: no service manager, no session table, no pipe unless a test
  // starts its own.
  set_default("QUILLMERE_SCM_DIR", base / "scm");
  set_default("QUILLMERE_SESSIONS_FILE", base / "sessions.json");
  set_default("QUILLMERE_PIPE_DIR", base / "pipe");
  set_default("QUILLMERE_TASKS_FILE", base / "tasks.json");
  set_default("QUILLMERE_FIREWALL_FILE", base / "firewall.json");
#ifndef _WIN32
  // The window's hand-over channel lies in the session's runtime folder when there is one: the
  // programs a test starts keep theirs beside their own lock files instead.
  ::unsetenv("XDG_RUNTIME_DIR");
#endif
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#ifdef _WIN32
  // Many tests leave detached threads of the system under test running (host networks, pools).
  // Under Wine a process that exits while such threads are busy can hang in its exit for good (a
  // lock held by a thread the exit already ended); once the results are written, the program ends
  // at once instead.
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
#endif
  return result;
}
