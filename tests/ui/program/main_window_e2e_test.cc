// The main window's sign-in page end to end: quillmere.exe (a development copy, which opens the
// built-in window on a normal start) on a private X server, the user played by xdotool, against
// the stand-in server. What the window stored shows in config.json; what it sent, in the server's
// record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "engine/tcp_stream.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config.h"
#include "support/temp_env.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string run(const std::string& program, const std::vector<std::string>& args, const std::string& display) {
  platform::SpawnOptions o;
  o.env["DISPLAY"] = display;
  auto r = platform::run_capture(program, args, o);
  return r.ok() ? r->output : std::string();
}

// The fields of the sign-in card in a 1180 x 740 window.
constexpr int kServerY = 301, kEmailY = 361, kPasswordY = 421, kFieldX = 600;

class SignInWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_FALSE(xvfb.display().empty());
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  fs::path config_path() const { return dir.path() / "ad" / "Quillmere" / "config.json"; }
  settings::Config stored() const {
    auto text = platform::read_file(config_path());
    if (!text) return {};
    auto c = settings::read_config_json(*text);
    return c ? *c : settings::Config{};
  }

  // Starts the window from a development copy of the program and finds its X window.
  void start_window() {
    const fs::path exe = dir.path() / "target" / "debug" / "quillmere.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(QM_EXE, exe, fs::copy_options::overwrite_existing);
    platform::SpawnOptions o;
    o.env["DISPLAY"] = xvfb.display();
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
    auto listener = engine::TcpListener::bind("0.0.0.0", 0);
    o.env["QUILLMERE_TEST_DIRECT_PORT"] = std::to_string(listener ? listener->port() : 0);
    o.die_with_parent = true;
    auto spawned = platform::spawn_process(exe, {}, o);
    ASSERT_TRUE(spawned.ok());
    pid = *spawned;
    ASSERT_TRUE(eventually([&] {
      window = run("/usr/bin/xdotool", {"search", "--name", "^Quillmere$"}, xvfb.display());
      if (auto nl = window.find('\n'); nl != std::string::npos) window.resize(nl);
      return !window.empty();
    })) << "no window";
    // The first frames build the fonts; the page is there once the window has been drawn.
    std::this_thread::sleep_for(seconds(2));
  }
  void xdotool(std::vector<std::string> args) { (void)run("/usr/bin/xdotool", args, xvfb.display()); }
  // A click at a point of the window (1180 x 740; the sign-in card sits at its centre).
  void click(int x, int y) {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void type(const std::string& text) {
    xdotool({"type", "--delay", "30", text});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void key(const std::string& name) {
    xdotool({"key", name});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The account on the server, the window started, and the server's address typed over the
  // field's default.
  void start_with_account() {
    server.add_account("ann@example.com", "secret12", "Ann");
    start_window();
    click(kFieldX, kServerY);
    key("ctrl+a");
    type(server.url());
  }
  std::size_t logins() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path() == "/v2/auth";
    return n;
  }

  test_support::Xvfb xvfb;
  test_support::TempDir dir;
  fakes::DevServer server{{}};
  pid_t pid = -1;
  std::string window;
};

TEST_F(SignInWindow, TypedSignInStoresTheAccount) {
  start_with_account();
  click(kFieldX, kEmailY);
  type("  ann@example.com  ");

  // A wrong password reaches the server and signs nothing in.
  click(kFieldX, kPasswordY);
  type("wrong-pass");
  key("Return");
  ASSERT_TRUE(eventually([&] { return logins() == 1; }));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(stored().session_id.empty());

  // The right one: the token and the trimmed e-mail land in config.json.
  click(kFieldX, kPasswordY);
  key("ctrl+a");
  type("secret12");
  key("Return");
  ASSERT_TRUE(eventually([&] { return !stored().session_id.empty(); })) << "not signed in";
  const settings::Config c = stored();
  EXPECT_EQ(c.email, "ann@example.com");
  EXPECT_EQ(c.server_url, server.url());
  EXPECT_EQ(logins(), 2u);
}

TEST_F(SignInWindow, ShortEmailIsRefusedWithoutARequest) {
  start_with_account();
  click(kFieldX, kEmailY);
  type(" ab ");
  click(kFieldX, kPasswordY);
  type("secret12");
  key("Return");
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(stored().session_id.empty());
}

}  // namespace
