// Test fixture for the X11 host backend: a private Xvfb, a temporary ProgramData and APPDATA, and
// a connection that draws on the root window.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/display_connection.h"
#include "platform/file_util.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "support/x11_pattern.h"

namespace host_test {

struct X11Fixture {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  std::unique_ptr<test_support::Xvfb> xvfb;

  // Kept open: the server resets (and clears its screen) when its last client leaves.
  Display* painter = nullptr;

  // `args` go to the server (for example {"-extension", "MIT-SHM"}).
  explicit X11Fixture(std::vector<std::string> args = {}) {
    if (test_support::Xvfb::available()) xvfb = std::make_unique<test_support::Xvfb>(args);
    // As the program does at start: Xlib made thread-safe before the first connection.
    platform::prepare_display_connections();
    if (ready()) painter = XOpenDisplay(nullptr);
  }
  ~X11Fixture() {
    if (painter) XCloseDisplay(painter);
  }
  X11Fixture(const X11Fixture&) = delete;
  X11Fixture& operator=(const X11Fixture&) = delete;

  bool ready() const { return xvfb && !xvfb->display().empty(); }

  void fill(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) { test_support::fill_root(painter, x, y, w, h, rgb); }
  std::string log() { return platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or(""); }
};

}  // namespace host_test

#define REQUIRE_X(f) \
  if (!(f).ready()) GTEST_SKIP() << "no Xvfb"
