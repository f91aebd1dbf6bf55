// The --probe mode: a one-shot test of a host over a direct connection, without a window. It runs
// one session as the viewer "probe" for a number of seconds, moves the remote pointer once a
// second (and presses the Windows key when asked), counts the frames, checks that the last frame
// is not black, saves it as a picture and writes a report beside it.
//
// Exit codes: 0 frames arrived, the last one is bright enough and the session outlived the test;
// 2 no connection (the only output on standard output); 3 no frame arrived; 4 the last frame is
// nearly black; 5 as 0 but the session ended before the test was over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace host {

struct ProbeSettings {
  std::string address;                    // the argument after --probe
  std::string access_key;                 // --secret-file, trimmed
  std::string picture_path = "probe.png";  // --out
  std::uint32_t want_width = 0;           // --want WxH
  std::uint32_t want_height = 0;
  std::uint64_t hold_seconds = 2;  // --hold, at least 1
  bool press_win = false;          // --press-win
  bool virtual_display = false;    // --virtual
  // Not an option: tests set it. Above zero, the hold starts once the first frame has arrived or
  // the session has ended, waited for at most this long, so that a slow machine cannot turn a
  // late first frame into "no frame".
  std::chrono::seconds first_frame_wait{0};
};

// Reads the probe's options from all arguments; `probe_index` is the position of "--probe".
ProbeSettings read_probe_settings(const std::vector<std::string>& args, std::size_t probe_index);

// The whole mode; its result is the process exit code.
int probe_command(const std::vector<std::string>& args, std::size_t probe_index);

// The mode after the command line, against a host listening on `port`.
int run_probe(const ProbeSettings& settings, std::uint16_t port);

// The share of pixels whose red, green and blue bytes add up to 31 or more (RGBA pixels).
double bright_fraction(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// What a probe session ended with: a text (the host's Bye, or why the connection ended) or an
// error.
using ProbeOutcome = std::variant<std::string, core::Error>;
// Ok("...") with quotes, backslashes and control characters escaped, or Err(Kind: message).
std::string describe_outcome(const ProbeOutcome& outcome);

}  // namespace host
