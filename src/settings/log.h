// The program's one log writer, its machine-wide data folder and its build label.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace settings {

// Prints the line on standard output and appends it, with a line feed, to quillmere.log in the
// machine-wide data folder. Opens the file for each line; never fails and never blocks on a lock.
// Callers format their own line, as a rule "[tag] message".
void service_log(std::string_view line);

// A command mode's result line: once on standard output and once in quillmere.log (service_log
// already prints the line, so it is not printed a second time).
void print_and_log(std::string_view line);

// %ProgramData%\Quillmere, or the system's temporary folder when ProgramData is unset or not text.
// It is not created here.
std::filesystem::path service_state_dir();

// SHA-256 of the running program file as 64 lower-case hex characters; empty when it cannot be read.
std::string exe_sha256();

// "0.3.10+" and the first 8 hex digits of the program file's SHA-256, computed once per process.
const std::string& build_label();

}  // namespace settings
