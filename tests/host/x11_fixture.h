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
    open_painter();
  }
  // A server whose display number a new one can take again (restart_server).
  struct Restartable {};
  explicit X11Fixture(Restartable) {
    if (test_support::Xvfb::available()) xvfb = test_support::Xvfb::restartable();
    open_painter();
  }
  ~X11Fixture() {
    if (painter) XCloseDisplay(painter);
  }
  X11Fixture(const X11Fixture&) = delete;
  X11Fixture& operator=(const X11Fixture&) = delete;

  bool ready() const { return xvfb && !xvfb->display().empty(); }

  // Ends the server with `signal` (its user signed out) and starts another with `screen` on the
  // same display number (the user signed in again); false when that one did not start.
  bool restart_server(int signal, const std::string& screen) {
    // Its own connection would end this process when its server goes.
    if (painter) XCloseDisplay(painter);
    painter = nullptr;
    xvfb->stop(signal);
    if (!xvfb->restart(screen)) return false;
    open_painter();
    return painter != nullptr;
  }

  void fill(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) { test_support::fill_root(painter, x, y, w, h, rgb); }
  std::string log() { return platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or(""); }

 private:
  void open_painter() {
    // As the program does at start: Xlib made thread-safe before the first connection.
    platform::prepare_display_connections();
    if (ready()) painter = XOpenDisplay(nullptr);
  }
};

}  // namespace host_test

#define REQUIRE_X(f) \
  if (!(f).ready()) GTEST_SKIP() << "no Xvfb"
