// The viewer program end to end: quillmere.exe --view on a private 1920x1080 X server, the node
// found through the stand-in server, a host network with the model screen in this process, and
// the user played by xdotool. What the host is asked to do shows in the model's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <utility>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <functional>
#include <thread>

#include "api/api_client.h"
#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/stand_in_relay.h"
#include "host/host_network.h"
#include "host/model_backend.h"
#include "host/x11_host_backend.h"
#include "platform/desktop_windows.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/png_file.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "ui/x11_actions.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Conditions here ask the X server or start programs: checked every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(60)) {
  return test_support::eventually(done, limit, std::chrono::milliseconds(50));
}

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::run_capture(program, args);
  return r.ok() ? r->output : std::string();
}
void xdotool(const std::vector<std::string>& args) { (void)run("/usr/bin/xdotool", args); }

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}
Geometry geometry(std::uint64_t window) {
  // xwininfo without a window waits for a click: never ask it about "no window".
  if (window == 0) return {};
  const std::string info = run("/usr/bin/xwininfo", {"-id", std::to_string(window)});
  auto number = [&](const char* label) {
    std::smatch m;
    if (!std::regex_search(info, m, std::regex(std::string(label) + R"(:\s*(-?\d+))"))) return -1;
    return std::stoi(m[1]);
  };
  return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

// A started program whose output goes to files.
struct Program {
  pid_t pid = -1;
  fs::path out, err;
  std::optional<int> code;

  Program() = default;
  Program(Program&& o) noexcept : pid(std::exchange(o.pid, -1)), out(o.out), err(o.err), code(o.code) {}

  std::string output() const { return platform::read_file(out).value_or(""); }
  std::string errors() const { return platform::read_file(err).value_or(""); }
  // Its exit code once it ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = seconds(60)) {
    eventually(
        [&] {
          int status = 0;
          if (!code && ::waitpid(pid, &status, WNOHANG) == pid)
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return code.has_value();
        },
        limit);
    return code;
  }
  ~Program() {
    if (!code && pid > 0) {
      ::kill(pid, SIGKILL);
      (void)wait();
    }
  }
};

// One test's world: the X server, the stand-in server with the account, a host network with the
// model screen at 127.0.0.<n>:21190 (the node "host-peer" called "dev-host"), and folders.
class ViewerProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_FALSE(xvfb.display().empty());
  }

  // Registers the node at `address` and, unless `listen` is false, starts its host network there.
  void start_host(const std::string& address, bool listen = true) {
    api::request::Heartbeat heartbeat{server.url(), token, {}};
    heartbeat.body.peer_id = "host-peer";
    heartbeat.body.name = "dev-host";
    heartbeat.body.lan_ip = address;
    heartbeat.body.owner_key = "owner-key";
    ASSERT_TRUE(std::holds_alternative<api::reply::Heartbeat>(api::api_call(heartbeat)));
    if (!listen) return;
    auto keys = std::make_shared<host::SharedAccessKeys>();
    keys->set({"owner-key"});
    host::HostNetworkOptions options;
    host::ModelOptions model;
    model.width = 1920;
    model.height = 1080;
    model.motion = motion;
    model.solid_rgb = solid_rgb;
    auto devices = host_devices ? host_devices : host::model_devices(model, record);
    options.devices = [devices, sessions = sessions]() {
      sessions->fetch_add(1);
      return devices();
    };
    options.listen_address = address;
    options.relay_poll_interval = std::chrono::milliseconds(100);
    options.load_config = [fps = stream_fps] {
      settings::Config config;
      config.stream_bandwidth_mbps = 1000;
      config.stream_fps = fps;
      return config;
    };
    network = host::start_host_network(server.url(), token, "host-peer", "dev-host", keys,
                                       std::make_shared<host::HostingFlag>(true), options);
    ASSERT_NE(network, nullptr);
  }

  Program start_viewer(std::vector<std::string> extra = {}) {
    Program p;
    static int count = 0;
    const std::string n = std::to_string(++count);
    p.out = dir.path() / ("viewer" + n + ".out");
    p.err = dir.path() / ("viewer" + n + ".err");
    platform::SpawnOptions o;
    o.env["APPDATA"] = (dir.path() / "appdata").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "local").string();
    o.env["ProgramData"] = (dir.path() / "programdata").string();
    o.env["QUILLMERE_SESSION"] = token;
    o.env["COMPUTERNAME"] = "VIEWER-PC";
    const int out = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.stdout_fd = out;
    o.stderr_fd = err;
    std::vector<std::string> args = {"--view", "host-peer", "--server", server.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto pid = platform::spawn_process(QM_EXE, args, o);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(pid.ok());
    if (pid.ok()) p.pid = *pid;
    return p;
  }

  // The first viewable window whose title starts with `prefix`.
  std::optional<std::uint64_t> window_titled(const std::string& prefix) {
    auto desktop = platform::open_desktop_windows();
    if (!desktop.ok()) return std::nullopt;
    for (const auto& w : (*desktop)->titled_windows())
      if (w.title.starts_with(prefix)) return w.id;
    return std::nullopt;
  }
  std::uint64_t wait_window(const std::string& prefix) {
    std::optional<std::uint64_t> found;
    EXPECT_TRUE(eventually([&] { return (found = window_titled(prefix)).has_value(); })) << prefix;
    return found.value_or(0);
  }
  // The viewer's window showing the host's 1920x1080 screen, fitted after the first frame: 85 % of
  // the screen's height, centred. 0 when none came.
  std::uint64_t fitted_window(const Program& viewer) {
    const std::uint64_t w = wait_window("dev-host (dev-host) — 1920×1080");
    EXPECT_NE(w, 0u) << viewer.errors();
    if (w != 0) {
      EXPECT_TRUE(eventually([&] { return geometry(w) == Geometry{144, 81, 1632, 918}; })) << geometry(w);
    }
    return w;
  }

  std::vector<std::string> events() const { return record->events(); }
  // What the model host's screen does (set before start_host).
  host::ModelMotion motion = host::ModelMotion::Still;
  // An X server of its own for a host with the X11 backend (made by the test); it outlives the
  // devices on it.
  std::unique_ptr<test_support::Xvfb> host_screen;
  // Another screen for the host instead of the model (set before start_host).
  host::SessionDevicesFactory host_devices;
  std::size_t count(const std::string& event) const {
    const auto e = events();
    return static_cast<std::size_t>(std::count(e.begin(), e.end(), event));
  }
  // The events after the first `from` ones.
  std::vector<std::string> events_since(std::size_t from) const {
    auto e = events();
    return std::vector<std::string>(e.begin() + static_cast<std::ptrdiff_t>(std::min(from, e.size())), e.end());
  }
  std::string metrics() const {
    return platform::read_file(dir.path() / "appdata" / "Quillmere" / "metrics_client.json").value_or("");
  }

  test_support::Xvfb xvfb{{}, "1920x1080x24"};
  test_support::TempDir dir;
  fakes::StandInRelay relay;
  fakes::DevServer server{{0, relay.address(), nullptr}};
  std::string token = server.add_account("dev@example.com", "pw", "Dev").session_id;
  std::shared_ptr<host::ModelRecord> record = std::make_shared<host::ModelRecord>();
  std::shared_ptr<std::atomic<int>> sessions = std::make_shared<std::atomic<int>>(0);
  std::uint32_t stream_fps = 0;  // the host's passes a second (0: its default)
  std::optional<std::uint32_t> solid_rgb;  // the host's picture in one colour instead of its desktop
  // Ends first: its sessions and threads, with the backends' connections to the host's screen.
  std::unique_ptr<host::HostNetwork> network;
};

// The whole road of one direct session: title, fit, input of every kind, the menu, a resolution
// choice, moving the button, and the close with its metrics file.
TEST_F(ViewerProgram, DirectSessionTakesInputAndMenus) {
  start_host("127.0.0.21");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);

  // Pointer and right button on the image: the window's middle is the remote screen's middle.
  xdotool({"mousemove", "--window", id, "816", "459", "click", "3"});
  EXPECT_TRUE(eventually([&] { return count("mouse_button(1,0)") == 1; })) << testing::PrintToString(events());
  EXPECT_THAT(events(), testing::IsSupersetOf({"mouse_move(960,540)", "mouse_button(1,1)"}));

  std::size_t mark = events().size();
  xdotool({"key", "ctrl+c"});
  EXPECT_TRUE(eventually([&] { return events_since(mark).size() >= 4; }));
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"key(17,1)", "key(67,1)", "key(67,0)", "key(17,0)"}));

  // A held key: one press, one release, however long it is held.
  mark = events().size();
  xdotool({"keydown", "a"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  xdotool({"keyup", "a"});
  EXPECT_TRUE(eventually([&] { return count("key(65,0)") == 1; }));
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"key(65,1)", "key(65,0)"}));

  // Ctrl+Shift+W: full screen and back, and no W reaches the host.
  xdotool({"key", "ctrl+shift+w"});
  EXPECT_TRUE(eventually([&] { return geometry(w) == Geometry{0, 0, 1920, 1080}; })) << geometry(w);
  xdotool({"key", "ctrl+shift+w"});
  EXPECT_TRUE(eventually([&] { return geometry(w) == Geometry{144, 81, 1632, 918}; })) << geometry(w);
  EXPECT_EQ(count("key(87,1)"), 0u);

  // Shift held while the focus goes elsewhere is released on the host.
  xdotool({"keydown", "shift"});
  EXPECT_TRUE(eventually([&] { return record->keys_down().count(16) == 1; }));
  ASSERT_TRUE(ui_test::drop_focus());
  EXPECT_TRUE(eventually([&] { return record->keys_down().count(16) == 0; }));
  xdotool({"keyup", "shift"});
  xdotool({"windowfocus", "--sync", id});

  // A menu is clicked once it shows: the picture around a point of the window changed from what
  // it was (a loaded machine draws late; a wait for a time would click on the image instead).
  auto around = [&](int x, int y) { return ui_test::window_pixels(w, x - 12, y - 4, 24, 8); };
  auto shows = [&](int x, int y, const std::string& before) {
    return eventually([&] { return around(x, y) != before; });
  };

  // The menu button at 6 % / 8 % of the window: a click opens the menu; "키 보내기" opens its
  // sub-menu, and "Windows 키" sends the key while the menus stay open.
  const std::string image = around(500, 287);  // the remote image where the sub-menu will show
  std::string before = around(200, 223);
  xdotool({"mousemove", "--window", id, "113", "88", "click", "1"});
  ASSERT_TRUE(shows(200, 223, before)) << "the menu did not open";
  before = around(500, 287);
  xdotool({"mousemove", "--window", id, "200", "223"});
  ASSERT_TRUE(shows(500, 287, before)) << "the sub-menu did not open";
  xdotool({"mousemove", "--window", id, "500", "287", "click", "1"});
  EXPECT_TRUE(eventually([&] { return count("key(91,0)") == 1; })) << testing::PrintToString(events());
  xdotool({"click", "1"});
  EXPECT_TRUE(eventually([&] { return count("key(91,0)") == 2; }));
  // A second click on the button closes the menu: the same place then is the remote image.
  xdotool({"mousemove", "--window", id, "113", "88", "click", "1"});
  ASSERT_TRUE(eventually([&] { return around(500, 287) == image; })) << "the menus did not close";
  xdotool({"mousemove", "--window", id, "500", "287", "click", "1"});
  EXPECT_TRUE(eventually([&] { return count("mouse_button(0,0)") >= 1; }));
  EXPECT_EQ(count("key(91,0)"), 2u);

  // A drag of 10 points moves the button and saves its place.
  xdotool({"mousemove", "--window", id, "113", "88", "mousedown", "1"});
  xdotool({"mousemove", "--window", id, "118", "93"});
  xdotool({"mousemove", "--window", id, "123", "98"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(eventually([&] {
    return platform::read_file(dir.path() / "appdata" / "Quillmere" / "config.json").value_or("").find(
               "\"overlay_button\": [") != std::string::npos;
  }));

  // A resolution choice asks the host for it (the button is still where the drag left it).
  before = around(210, 201);
  xdotool({"mousemove", "--window", id, "123", "98", "click", "1"});
  ASSERT_TRUE(shows(210, 201, before)) << "the menu did not open";
  before = around(510, 681);
  xdotool({"mousemove", "--window", id, "210", "201"});
  ASSERT_TRUE(shows(510, 681, before)) << "the resolution sub-menu did not open";
  xdotool({"mousemove", "--window", id, "510", "681", "click", "1"});
  EXPECT_TRUE(eventually([&] { return count("set_display_mode(1280,720)") == 1; })) << testing::PrintToString(events());
  // The new size arrives and the window (not resizable) fits itself to it.
  EXPECT_TRUE(eventually([&] { return geometry(w) == Geometry{320, 180, 1280, 720}; })) << geometry(w);

  xdotool({"key", "ctrl+alt+grave"});
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
  const std::string m = metrics();
  EXPECT_THAT(m, testing::HasSubstr("\"connection\": \"direct\""));
  EXPECT_THAT(m, testing::HasSubstr("\"client_computer_name\": \"VIEWER-PC\""));
  EXPECT_THAT(m, testing::HasSubstr("\"host_peer_id\": \"host-peer\""));
  EXPECT_THAT(viewer.output(), testing::Not(testing::HasSubstr(token)));
  EXPECT_EQ(sessions->load(), 1);
}

// Input over the viewer's own controls stays there, a tap on a control acts at once, the wheel
// turns the way the user turned it, and a host that tells its moving pointer faster than the display
// refreshes gets one redraw per refresh at most.
// The menu as users expect it: opened with the pointer resting on its button, no tooltip covers
// its first row; Escape closes it and reaches no further; keys after it go to the host as before.
TEST_F(ViewerProgram, TheMenuKeepsItsTooltipOffAndEscapeClosesIt) {
  start_host("127.0.0.28");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);
  // The first rows of the menu, below the button at 6 % / 8 % of the window.
  auto rows = [&] { return ui_test::window_pixels(w, 100, 110, 200, 50); };
  // Once the picture stands there (not the black of the wait for it).
  std::string closed;
  ASSERT_TRUE(eventually([&] {
    const std::string first = rows();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closed = rows();
    return closed == first && closed.find_first_not_of("0,") != std::string::npos;
  }));
  xdotool({"mousemove", "--window", id, "113", "88", "click", "1"});
  ASSERT_TRUE(eventually([&] { return rows() != closed; })) << "the menu did not open";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a tooltip would show by now
  const std::string with_pointer_on_button = rows();
  xdotool({"mousemove", "--window", id, "1400", "800"});  // over the picture's far side
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(rows(), with_pointer_on_button) << "something covered the menu while the pointer was on its button";
  const std::size_t mark = events().size();
  xdotool({"key", "--window", id, "Escape"});
  EXPECT_TRUE(eventually([&] { return rows() == closed; })) << "Escape did not close the menu";
  // Keys after it reach the host as before.
  xdotool({"key", "--window", id, "a"});
  EXPECT_TRUE(eventually([&] { return count("key(65,0)") == 1; }));
  std::vector<std::string> keys;
  for (const std::string& e : events_since(mark))
    if (e.starts_with("key(")) keys.push_back(e);
  EXPECT_EQ(keys, (std::vector<std::string>{"key(65,1)", "key(65,0)"})) << "Escape reached the host";
  xdotool({"key", "--window", id, "ctrl+alt+grave"});
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

// What the button and the menu do for the user: a single move onto the button lights it and shows
// its tooltip (no other event comes to draw them late); Ctrl+Shift+M opens the menu and tells the
// host nothing, and keys typed while the menu is open stay in the viewer.
TEST_F(ViewerProgram, TheButtonAnswersItsFirstEventAndTheMenuKeepsKeys) {
  start_host("127.0.0.29");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);
  xdotool({"mousemove", "--window", id, "1400", "800"});
  // The button at 6 % / 8 % of the window (98, 73, 30 x 30): a pixel of its face above the logo,
  // and where its tooltip shows, below and right of the pointer.
  auto face = [&] { return ui_test::window_pixels(w, 113, 76, 1, 1); };
  auto below = [&] { return ui_test::window_pixels(w, 130, 100, 240, 24); };
  auto rows = [&] { return ui_test::window_pixels(w, 100, 110, 200, 50); };
  // Once the first hint has gone (5 s) and the picture stands: nothing draws a frame of its own.
  std::this_thread::sleep_for(seconds(6));
  std::string unlit, picture, closed;
  ASSERT_TRUE(eventually([&] {
    const std::string first = below();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    picture = below();
    unlit = face();
    closed = rows();
    return picture == first && picture.find_first_not_of("0,") != std::string::npos;
  }));
  EXPECT_EQ(unlit, std::to_string(0xFFFFFF) + ",");
  xdotool({"mousemove", "--window", id, "113", "88"});
  EXPECT_TRUE(eventually([&] { return face() == std::to_string(0xE8E8E8) + ","; }, seconds(10)))
      << "the button was not lit by the move onto it: " << face();
  EXPECT_TRUE(eventually([&] { return below() != picture; }, seconds(10))) << "no tooltip after the move onto the button";
  xdotool({"mousemove", "--window", id, "1400", "800"});
  EXPECT_TRUE(eventually([&] { return face() == unlit; }, seconds(10)));

  const std::size_t mark = events().size();
  xdotool({"windowfocus", "--sync", id});
  xdotool({"key", "ctrl+shift+m"});
  ASSERT_TRUE(eventually([&] { return rows() != closed; })) << "Ctrl+Shift+M did not open the menu";
  xdotool({"key", "a"});
  xdotool({"key", "shift+c"});
  xdotool({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return rows() == closed; })) << "Escape did not close the menu";
  xdotool({"key", "b"});
  EXPECT_TRUE(eventually([&] { return count("key(66,0)") == 1; }));
  std::vector<std::string> keys;
  for (const std::string& e : events_since(mark))
    if (e.starts_with("key(")) keys.push_back(e);
  EXPECT_EQ(keys, (std::vector<std::string>{"key(66,1)", "key(66,0)"}))
      << "the host got keys of the hotkey or of the open menu";
  xdotool({"key", "ctrl+alt+grave"});
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

TEST_F(ViewerProgram, InputStaysOnItsSideAndRedrawsAreBounded) {
  stream_fps = 240;
  start_host("127.0.0.24");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);

  // The wheel on the image: a notch up is up, a notch to the left is to the left (negative).
  xdotool({"mousemove", "--window", id, "816", "459", "click", "4"});
  EXPECT_TRUE(eventually([&] { return count("wheel(0,120)") == 1; })) << testing::PrintToString(events());
  xdotool({"click", "6"});
  EXPECT_TRUE(eventually([&] { return count("wheel(-120,0)") == 1; })) << testing::PrintToString(events());
  EXPECT_EQ(count("wheel(120,0)"), 0u);

  // A drag of the menu button moves the button, not the remote pointer, and its release stays here.
  std::size_t mark = events().size();
  xdotool({"mousemove", "--window", id, "113", "88", "mousedown", "1"});
  for (int step = 1; step <= 5; ++step)
    xdotool({"mousemove", "--window", id, std::to_string(113 + 8 * step), std::to_string(88 + 8 * step)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const std::string& e : events_since(mark))
    EXPECT_FALSE(e.starts_with("mouse_")) << testing::PrintToString(events_since(mark));
  // The button now sits at (153, 128). A tap on it, with no move after it, opens the menu at once.
  xdotool({"mousemove", "--window", id, "153", "128"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string before = ui_test::window_pixels(w, 180, 150, 200, 120);
  xdotool({"click", "1"});
  EXPECT_TRUE(eventually([&] { return ui_test::window_pixels(w, 180, 150, 200, 120) != before; }, seconds(10)));
  // "통계 보기" (the third row) opens the statistics box at the top left, over the button's upper
  // half; a click there still reaches the button, and then "키 보내기" → "Windows 키".
  xdotool({"mousemove", "--window", id, "240", "199", "click", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mark = events().size();
  xdotool({"mousemove", "--window", id, "153", "118", "click", "1"});
  xdotool({"mousemove", "--window", id, "240", "263"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdotool({"mousemove", "--window", id, "540", "327", "click", "1"});
  EXPECT_TRUE(eventually([&] { return count("key(91,0)") == 1; }, seconds(10))) << testing::PrintToString(events());
  for (const std::string& e : events_since(mark))
    EXPECT_FALSE(e.starts_with("mouse_button")) << testing::PrintToString(events_since(mark));

  // The host's pointer drifts a pixel every capture pass (240 a second) and the dot follows it while
  // the local pointer is off the image; the window is redrawn at most once per refresh of the
  // display (Xvfb's refreshes 60 times a second).
  xdotool({"key", "Escape"});
  ASSERT_TRUE(ui_test::drop_focus());
  xdotool({"mousemove", "0", "0"});
  const int redraws = ui_test::count_redraws(w, 2.0);
  EXPECT_GT(redraws, 0);
  EXPECT_LE(redraws, 2 * 60 + 10);

  xdotool({"key", "--window", id, "ctrl+alt+grave"});
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

// A modifier pressed with its click or wheel turn, in one batch (a busy viewer, an input tool, a
// remote macro), reaches the host before what it modifies, and goes up after it.
TEST_F(ViewerProgram, AModifierPressedWithItsClickGoesFirst) {
  start_host("127.0.0.30");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);
  xdotool({"mousemove", "--window", id, "816", "459"});
  ASSERT_TRUE(eventually([&] { return count("mouse_move(960,540)") >= 1; })) << testing::PrintToString(events());

  struct Batch {
    const char* name;
    std::vector<std::pair<std::string, bool>> steps;
    std::vector<std::string> want;
  };
  const Batch batches[] = {
      {"shift and a click",
       {{"Shift_L", true}, {"button1", true}, {"button1", false}, {"Shift_L", false}},
       {"key(16,1)", "mouse_button(0,1)", "mouse_button(0,0)", "key(16,0)"}},
      {"ctrl and the wheel",
       {{"Control_L", true}, {"button4", true}, {"button4", false}, {"Control_L", false}},
       {"key(17,1)", "wheel(0,120)", "key(17,0)"}},
  };
  for (const Batch& b : batches) {
    SCOPED_TRACE(b.name);
    const std::size_t mark = events().size();
    ASSERT_TRUE(ui_test::press_in_one_batch(xvfb.display(), b.steps));
    EXPECT_TRUE(eventually([&] { return events_since(mark).size() >= b.want.size(); }))
        << testing::PrintToString(events_since(mark));
    // Nothing more follows (no modifier tap of its own after the click).
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(events_since(mark), b.want);
  }
  xdotool({"key", "--window", id, "ctrl+alt+grave"});
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

// The remote pointer's dot is light grey 219 at alpha 180, premultiplied: over a black screen its
// middle shows 219 (a white at alpha 180 would show 180).
// Clicks made faster than a busy viewer's frames come land where they were made, in the order of the
// moves around them: each press and release reaches the host after a move to its own place.
TEST_F(ViewerProgram, ClicksLandWhereTheyWereMade) {
  motion = host::ModelMotion::Full;  // a busy viewer: every frame shows a whole new picture
  start_host("127.0.0.26");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  const std::string id = std::to_string(w);
  xdotool({"mousemove", "--window", id, "816", "459"});
  EXPECT_TRUE(eventually([&] { return count("mouse_move(960,540)") >= 1; })) << testing::PrintToString(events());
  // Window (408, 408) is remote (480, 480); window (816, 612) is remote (960, 720).
  std::vector<std::string> burst;
  for (int i = 0; i < 3; ++i)
    for (const char* word : {"mousemove", "--window", id.c_str(), "408", "408", "mousedown", "1", "mouseup", "1",
                             "mousemove", "--window", id.c_str(), "816", "612"})
      burst.push_back(word);
  xdotool(burst);
  EXPECT_TRUE(eventually([&] { return count("mouse_button(0,0)") == 3; })) << testing::PrintToString(events());
  std::string last_move;
  int buttons = 0;
  for (const std::string& e : events()) {
    if (e.starts_with("mouse_move(")) last_move = e;
    if (!e.starts_with("mouse_button(0,")) continue;
    ++buttons;
    EXPECT_EQ(last_move, "mouse_move(480,480)") << "button " << buttons << " in " << testing::PrintToString(events());
  }
  EXPECT_EQ(buttons, 6);
  EXPECT_TRUE(eventually([&] { return events().back() == "mouse_move(960,720)"; })) << testing::PrintToString(events());
  xdotool({"key", "--window", id, "ctrl+alt+grave"});
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

// The window redraws only what changed; after a small change, a whole new screen, and the menu
// opened, a change under it and the menu closed, every pixel shows the host's screen as it is (no
// stale tile, nothing left of the menu). The host is the X11 backend on an X server of its own, painted by the test.
TEST_F(ViewerProgram, PartialRedrawsLeaveNothingStale) {
  host_screen = std::make_unique<test_support::Xvfb>(std::vector<std::string>{}, "1920x1080x24");
  const std::string host_display = host_screen->display();
  ASSERT_FALSE(host_display.empty());
  ASSERT_TRUE(ui_test::fill_screen_rect(host_display, 0, 0, 1920, 1080, 0x000000));
  // The host's pointer in the corner under the menu button, where its dot leaves the grid alone.
  ASSERT_TRUE(ui_test::warp_pointer(host_display, 0, 0));
  host::X11BackendOptions x11;
  x11.display = host_display;
  host_devices = host::x11_devices(x11);
  test_support::ScopedEnv viewer_display("DISPLAY", xvfb.display());
  start_host("127.0.0.27");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  xdotool({"mousemove", "0", "0"});  // off the window

  struct Fill {
    int x, y, w, h;
    std::uint32_t rgb;
  };
  std::vector<Fill> screen = {{0, 0, 1920, 1080, 0x000000}};
  // The host's colour at a remote pixel; none near an edge between two colours (the scaled
  // picture blends them there).
  auto expected = [&](int rx, int ry) -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> colour;
    for (const Fill& f : screen) {
      const bool near_edge = (std::abs(rx - f.x) < 6 || std::abs(rx - (f.x + f.w)) < 6) && ry > f.y - 6 &&
                             ry < f.y + f.h + 6;
      const bool near_row = (std::abs(ry - f.y) < 6 || std::abs(ry - (f.y + f.h)) < 6) && rx > f.x - 6 &&
                            rx < f.x + f.w + 6;
      if ((near_edge || near_row) && !(f.x == 0 && f.y == 0 && f.w == 1920)) return std::nullopt;
      if (rx >= f.x && rx < f.x + f.w && ry >= f.y && ry < f.y + f.h) colour = f.rgb;
    }
    return colour;
  };
  // Window pixels whose colour is not the host's: a grid every 24 pixels, apart from the menu
  // button's corner, the colour strip at the top and the hint at the bottom.
  auto stale = [&] {
    std::vector<std::string> wrong;
    const std::string text = ui_test::window_pixels(w, 0, 0, 1632, 918);
    std::vector<std::uint32_t> pixels;
    std::istringstream in(text);
    for (std::string value; std::getline(in, value, ',');) pixels.push_back(static_cast<std::uint32_t>(std::stoul(value)));
    if (pixels.size() != 1632u * 918u) return std::vector<std::string>{"no picture"};
    for (int y = 12; y < 918 - 90; y += 24)
      for (int x = 4; x < 1632; x += 24) {
        if (x < 300 && y < 220) continue;
        const auto want = expected(static_cast<int>(x / 0.85), static_cast<int>(y / 0.85));
        if (!want) continue;
        const std::uint32_t got = pixels[static_cast<std::size_t>(y) * 1632 + static_cast<std::size_t>(x)];
        bool near = true;
        for (int shift : {0, 8, 16})
          near = near && std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(*want >> shift & 0xFF)) <= 40;
        if (!near) wrong.push_back(std::to_string(x) + "," + std::to_string(y));
      }
    return wrong;
  };
  auto paint = [&](const Fill& f) {
    screen.push_back(f);
    ASSERT_TRUE(ui_test::fill_screen_rect(host_display, f.x, f.y, f.w, f.h, f.rgb));
  };
  const struct {
    const char* name;
    Fill fill;
  } steps[] = {
      {"a small change", {800, 400, 200, 200, 0xC83232}},
      {"a whole new screen", {0, 0, 1920, 1080, 0x32A050}},
      {"a small change on it", {100, 700, 300, 100, 0x3250C8}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    paint(step.fill);
    EXPECT_TRUE(eventually([&] { return stale().empty(); }, seconds(20))) << testing::PrintToString(stale());
  }
  {
    SCOPED_TRACE("the menu opened and closed");
    xdotool({"key", "--window", std::to_string(w), "ctrl+shift+m"});
    EXPECT_TRUE(eventually([&] { return !stale().empty(); }, seconds(20)));  // the menu covers part of the grid
    // A change under the open menu and beside it: the part under the menu is drawn with it, the
    // rest goes straight to the window; both show once the menu is gone.
    paint({0, 0, 1920, 500, 0xC8A032});
    xdotool({"key", "--window", std::to_string(w), "ctrl+shift+m"});
    EXPECT_TRUE(eventually([&] { return stale().empty(); }, seconds(20))) << testing::PrintToString(stale());
  }
  xdotool({"key", "--window", std::to_string(w), "ctrl+alt+grave"});
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

TEST_F(ViewerProgram, CursorDotIsPremultipliedGrey) {
  solid_rgb = 0x000000;
  start_host("127.0.0.25");
  Program viewer = start_viewer();
  const std::uint64_t w = fitted_window(viewer);
  ASSERT_NE(w, 0u);
  xdotool({"mousemove", "0", "0"});  // off the window: the dot shows where the host's pointer is
  // The host's pointer drifts along remote row 100 (window row 85); left of the menu button.
  auto brightest = [&] {
    const std::string pixels = ui_test::window_pixels(w, 0, 83, 95, 5);
    unsigned best = 0;
    std::istringstream in(pixels);
    for (std::string value; std::getline(in, value, ',');)
      if (!value.empty()) best = std::max(best, static_cast<unsigned>(std::stoul(value) & 0xFF));
    return best;
  };
  unsigned seen = 0;
  EXPECT_TRUE(eventually([&] { return (seen = std::max(seen, brightest())) >= 200; }, seconds(20))) << seen;
  EXPECT_LE(seen, 222u);
  xdotool({"key", "--window", std::to_string(w), "ctrl+alt+grave"});
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
}

// Through the relay; a second start of the same node raises the first window and ends at once
// without connecting.
TEST_F(ViewerProgram, RelaySessionAndASecondStart) {
  start_host("127.0.0.22");
  Program viewer = start_viewer({"--relay-mode", "1"});
  ASSERT_NE(wait_window("dev-host (dev-host) — 1920×1080"), 0u) << viewer.errors();

  Program second = start_viewer({"--relay-mode", "1"});
  EXPECT_EQ(second.wait(), 0) << second.errors();
  EXPECT_THAT(second.output(), testing::HasSubstr("[view] 'dev-host' 창이 이미 열려 있어 그 창을 앞으로 가져왔습니다"));
  EXPECT_EQ(sessions->load(), 1);
  EXPECT_EQ(relay.pairs(), 1);

  xdotool({"key", "ctrl+alt+grave"});
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
  EXPECT_THAT(metrics(), testing::HasSubstr("\"connection\": \"relay\""));
}

// The first connection fails (nothing listens at the node's address and the server has no relay
// for it): the failure window says so, and closing it ends the viewer with 0.
TEST_F(ViewerProgram, FailedFirstConnectionShowsWhy) {
  start_host("127.0.0.23", false);
  server.script("/v2/relay/offer", fakes::DevFault{404, R"({"error":"not_found"})"});
  Program viewer = start_viewer();
  const std::uint64_t w = wait_window("Quillmere");
  ASSERT_NE(w, 0u) << viewer.errors();
  EXPECT_EQ(geometry(w).width, 520);
  EXPECT_EQ(geometry(w).height, 220);
  EXPECT_FALSE(window_titled("dev-host").has_value());
  EXPECT_FALSE(viewer.code.has_value());
  ASSERT_TRUE(ui_test::request_close(w));
  EXPECT_EQ(viewer.wait(), 0) << viewer.errors();
  EXPECT_EQ(metrics(), "");
}

// The development viewer (the viewer's core without its window, which scripts/run uses) saves the
// picture it received, decoded: the host's colour, not a black screen.
TEST_F(ViewerProgram, DevelopmentViewerSavesThePictureItReceived) {
  solid_rgb = 0x3366cc;
  start_host("127.0.0.24");
  const fs::path picture = dir.path() / "devview.png";
  auto run = platform::run_capture(QM_DEVVIEW, {"--view", "host-peer", "--server", server.url(), "--session", token,
                                                "--secret", "owner-key", "--seconds", "2", "--out", picture.string()});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << run->output;
  const auto png = test_support::read_png(picture);
  ASSERT_TRUE(png.ok) << run->output;
  ASSERT_EQ(png.width, 1920);
  for (const auto& [x, y] : {std::pair{10, 10}, std::pair{960, 540}, std::pair{1900, 1070}}) {
    const std::uint32_t rgb = png.rgb_at(x, y);
    for (int shift : {0, 8, 16})
      EXPECT_NEAR(static_cast<int>(rgb >> shift & 0xff), static_cast<int>(0x3366cc >> shift & 0xff), 12)
          << x << "," << y;
  }
}

TEST_F(ViewerProgram, UnknownNode) {
  Program viewer = start_viewer({"--view"});  // the first --view names the node
  EXPECT_EQ(viewer.wait(), 1);
  EXPECT_EQ(viewer.errors(), "노드를 목록에서 찾을 수 없습니다: host-peer\n");
}

}  // namespace
