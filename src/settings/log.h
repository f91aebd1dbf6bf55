// The program's one log writer, its machine-wide data folder and its build label.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {
struct DisplacedItem;
}

namespace settings {

// Prints the line on standard output and appends it, with a line feed, to quillmere.log in the
// machine-wide data folder. Opens the file for each line; never fails and never blocks on a lock.
// Past 4 MiB the log moves to quillmere.log.old (the one before is dropped) and begins anew.
// Callers format their own line, as a rule "[tag] message".
void service_log(std::string_view line);
// The same line into quillmere.log only, not on standard output: what programs run hidden print
// (on Windows their output goes nowhere a user sees).
void file_log(std::string_view line);

// The lines that others can cause at will (a flood of pipe requests, say): the same line again
// within a second of its writing is only counted; the next writing of that line carries the count
// (" (1초 안에 같은 줄 N번 더)"), and before a different line the count goes out as "[log] 위 줄이
// N번 더 나왔습니다". Thread-safe.
class RepeatedLineLimit {
 public:
  // Writes through `sink`; empty: service_log.
  explicit RepeatedLineLimit(std::function<void(std::string_view)> sink = {});
  void write(std::string_view line);

 private:
  std::function<void(std::string_view)> sink_;
  std::mutex mu_;
  std::string last_;                                     // guarded by mu_
  std::chrono::steady_clock::time_point written_{};      // guarded by mu_
  std::uint64_t skipped_ = 0;                            // guarded by mu_
};

// A command mode's result line: once on standard output and once in quillmere.log (service_log
// already prints the line, so it is not printed a second time).
void print_and_log(std::string_view line);

// How a log line tells of an item that another account put under the name of one of this
// account's files and that was put out of the way: "uid 1001 계정이 둔 항목(폴더)을 '…'(으)로
// 옮기고", or "… 지우고" for what was removed; the line goes on with what was made in its place.
std::string displaced_item_text(const platform::DisplacedItem& item);

// %ProgramData%\Quillmere, or the system's temporary folder when ProgramData is unset or not text.
// It is not created here.
std::filesystem::path service_state_dir();

// SHA-256 of the running program file as 64 lower-case hex characters; empty when it cannot be read.
std::string exe_sha256();

// "0.3.10+" and the first 8 hex digits of the program file's SHA-256, computed once per process.
const std::string& build_label();

}  // namespace settings
