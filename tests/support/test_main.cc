// The main of every test program. Tests that do not point the program's folders anywhere must
// still never touch the machine's or the user's real ones (/var/lib/Quillmere, ~/.config, ...;
// tests often run as root): unless the environment names them already, every folder variable
// points below a folder of the build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const std::filesystem::path base = QM_TEST_FOLDERS;
  for (const char* name : {"ProgramData", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
    ::setenv(name, (base / name).c_str(), 0);
  // The Windows-facility models: no service manager, no session table, no pipe unless a test
  // starts its own.
  ::setenv("QUILLMERE_SCM_DIR", (base / "scm").c_str(), 0);
  ::setenv("QUILLMERE_SESSIONS_FILE", (base / "sessions.json").c_str(), 0);
  ::setenv("QUILLMERE_PIPE_DIR", (base / "pipe").c_str(), 0);
  ::setenv("QUILLMERE_TASKS_FILE", (base / "tasks.json").c_str(), 0);
  ::setenv("QUILLMERE_FIREWALL_FILE", (base / "firewall.json").c_str(), 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
