// Files of this build and of its sources, for test programs, fakes and benchmarks that run the
// build's programs or read the tests' data. The build hands their paths to the compiler relative
// to the build folder (QM_EXE is `qm_build_file("src/quillmere.exe")`, and so on), and only
// build_paths.cc, generated at configure time, knows where the build and the sources lie: every
// other object is the same in any checkout, so a compiler cache serves a second clone.
// The build forces this header into every target that takes such paths (qm_build_paths).
#pragma once

// The absolute path of a file below the build folder; the text lives as long as the process.
const char* qm_build_file(const char* relative);
// The absolute path of a file below the source folder; the text lives as long as the process.
const char* qm_source_file(const char* relative);
