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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
