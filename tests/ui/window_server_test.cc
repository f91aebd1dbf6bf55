// The window's frame logic with the real API worker against the stand-in server, and its real host
// network (x11 backend) on a private X server, reached by the probe: sign-in requests in order, this
// computer in the list, and a share secret that stops working as soon as it is revoked, also while
// a back-off pause holds the background work. The hand-over to the UI program and the viewer start
// run through their real process starts.
#include <gmock/gmock.h>

#include <fstream>
#include <sys/stat.h>

#include <thread>

#include "engine/tcp_stream.h"
#include "fakes/devserver/dev_server.h"
#include "host/probe.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "ui/actions.h"
#include "ui/connect.h"
#include "window_fixture.h"
#include "support/x11_pattern.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

std::uint16_t free_port() {
  auto listener = engine::TcpListener::bind("0.0.0.0", 0);
  return listener ? listener->port() : 0;
}

// A probe session of `hold` seconds. An accepted key shows the screen (0); a refused one ends the
// session early without a picture (3), which a slow but accepted session never does.
int probe(std::uint16_t port, const std::string& key, const std::filesystem::path& picture, int hold = 3) {
  host::ProbeSettings s;
  s.address = "127.0.0.1";
  s.access_key = key;
  s.picture_path = picture.string();
  s.hold_seconds = static_cast<std::uint64_t>(hold);
  s.first_frame_wait = std::chrono::seconds(120);  // a loaded machine may give the first frame late
  const int code = host::run_probe(s, port);
  const std::string report = platform::read_file(picture.string() + ".txt").value_or("");
  if (code == 3 && report.find("세션이 시험 시간보다 먼저 끝났습니다") == std::string::npos) return -3;
  return code;
}

std::size_t count_path(const fakes::DevServer& server, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.method == method && r.path() == path;
  return n;
}

TEST(WindowWithServer, SignsInHostsAndRevokesAtOnce) {
  if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  // Kept open to the end: the X server resets its screen when its last client leaves.
  std::unique_ptr<Display, int (*)(Display*)> painter(XOpenDisplay(xvfb.display().c_str()), XCloseDisplay);
  ASSERT_NE(painter, nullptr);
  test_support::draw_test_pattern(painter.get());
  test_support::TempDir dir;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  test_support::ScopedEnv direct_port("QUILLMERE_TEST_DIRECT_PORT", std::to_string(port));

  fakes::DevServer server({});
  auto auth = server.add_account("ann@example.com", "pw", "Ann");
  server.set_changelog(R"({"ver": 10, "date": "2026-11-09", "blurb": "새 기능"})");

  Window w;
  const ui::WindowServices real = ui::real_window_services();
  w.fake.services.start_api_worker = real.start_api_worker;
  w.fake.services.start_host_network = real.start_host_network;
  w.fake.services.heartbeat_record = real.heartbeat_record;
  settings::Config c = Window::signed_in_config();
  c.server_url = server.url();
  c.session_id = auth.session_id;
  c.user_id = auth.user_id;
  c.peer_id = "WinPeer0000000000000000001";
  c.app_changelog_ver = 9;
  w.fake.file = c;
  w.start();

  // The account, the list and a heartbeat; then the changelog once, and the list again with this
  // computer in it.
  ASSERT_TRUE(frames_until(w, [&] {
    return std::any_of(w.state->hosts.begin(), w.state->hosts.end(), [](const api::Host& h) { return h.is_self; });
  }));
  std::vector<std::string> paths;
  for (const auto& r : server.requests())
    if (r.path() != "/v2/relay/poll") paths.push_back(r.method + " " + r.path());
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0], "GET /me");
  EXPECT_GE(count_path(server, "GET", "/v2/hosts"), 2u);
  EXPECT_GE(count_path(server, "POST", "/v2/hosts/heartbeat"), 1u);
  EXPECT_EQ(count_path(server, "GET", "/data/changelog/content.json"), 1u);
  EXPECT_TRUE(w.state->whats_new.has_value());
  EXPECT_EQ(count_path(server, "GET", "/data/notifications/downtime_2.json"), 1u);

  // The owner's key opens a session that shows this X screen.
  EXPECT_EQ(probe(port, c.owner_key, dir.path() / "owner.png"), 0);
  auto picture = platform::read_file(dir.path() / "owner.png.txt");
  ASSERT_TRUE(picture.ok());
  EXPECT_THAT(*picture, ::testing::HasSubstr("화면 1600x1000"));

  // A share link works until it is revoked, and not a frame longer.
  ui::run_action(*w.state, ui::action::CreateShareLink{});
  w.frame();
  const std::string secret = w.state->config.share_secret;
  EXPECT_EQ(probe(port, secret, dir.path() / "share.png"), 0);
  ui::run_action(*w.state, ui::action::StopShareLink{});
  w.frame();
  EXPECT_EQ(probe(port, secret, dir.path() / "revoked.png", 1), 3);

  // The same while heartbeats fail and the background work pauses.
  ui::run_action(*w.state, ui::action::CreateShareLink{});
  server.script("/v2/hosts/heartbeat", fakes::DevFault{500, R"({"error":"internal","message":"down"})", {}, false, -1});
  w.state->last_heartbeat.reset();
  ASSERT_TRUE(frames_until(w, [&] { return w.state->backoff_until.has_value(); }));
  const std::string second = w.state->config.share_secret;
  EXPECT_EQ(probe(port, second, dir.path() / "share2.png"), 0);
  ui::run_action(*w.state, ui::action::StopShareLink{});
  w.frame();
  EXPECT_TRUE(w.state->backoff_until.has_value());
  EXPECT_EQ(probe(port, second, dir.path() / "revoked2.png", 1), 3);
}

// The viewer is this program's quillmere.exe (a stand-in beside the test) with the token and the
// key in its environment only.
TEST(WindowWithServer, ConnectStartsTheViewerWithSecretsInItsEnvironment) {
  Window w;
  w.fake.services.launch_viewer = ui::real_window_services().launch_viewer;
  w.fake.file = Window::signed_in_config();
  w.fake.file.force_relay = 2;
  w.start();
  auto h = host("NodeSECRETLESS1", "원격 PC");
  h.owner_key = "key-SECRET-2";
  w.state->config.session_id = "tok-SECRET-1";
  ui::connect_to_host(*w.state, h);

  const auto exe = platform::program_path().parent_path() / "quillmere.exe";
  std::vector<std::string> argv;
  pid_t pid = 0;
  for (int i = 0; i < 3000 && argv.empty(); ++i) {
    for (const auto& p : platform::list_processes().value())
      if (p.exe == exe && p.argv.size() > 2 && p.argv[2] == "NodeSECRETLESS1") argv = p.argv, pid = p.pid;
    if (argv.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(argv.empty());
  EXPECT_THAT(std::vector<std::string>(argv.begin() + 1, argv.end()),
              ElementsAre("--view", "NodeSECRETLESS1", "--server", "http://server.test", "--viewer-name", "Ann#7",
                          "--recv-mode", "0", "--recv-w", "1920", "--recv-h", "1080", "--relay-mode", "2"));
  auto environ = platform::read_file("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_TRUE(environ.ok());
  const std::string env = std::string(1, '\0') + *environ;
  EXPECT_NE(env.find(std::string("\0QUILLMERE_SESSION=tok-SECRET-1\0", 32)), std::string::npos);
  EXPECT_NE(env.find(std::string("\0QUILLMERE_SECRET=key-SECRET-2\0", 31)), std::string::npos);
  ::kill(pid, SIGTERM);
}

// A UI program that appears while the window runs takes over within 5 s. A development build
// never looks for one (and only a development build opens this window on a normal start), so the
// look-up is the seam; the start itself is real.
TEST(WindowWithServer, UiProgramTakesOverWithTrayWhenHidden) {
  test_support::TempDir dir;
  const auto program = dir.path() / "quillmere_ui.exe";
  const auto record = dir.path() / "record.txt";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$* relaunch=$QUILLMERE_RELAUNCH\" > " << record.string() << "\n";
  }
  ::chmod(program.c_str(), 0755);
  Window w;
  w.fake.services.start_program = ui::real_window_services().start_program;
  w.tk.window = ui::WindowState{false, false, false};
  w.start();
  w.frame();
  w.fake.ui_program = program;
  w.advance(5s);
  w.frame();
  EXPECT_THAT(w.tk.commands, ElementsAre(ui::ViewportCommand::Close));
  std::string text;
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    text = platform::read_file(record).value_or("");
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "--tray relaunch=1\n");
}

}  // namespace
}  // namespace ui_test
