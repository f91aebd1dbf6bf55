// The main window's sign-in page end to end: quillmere.exe (a development copy, which opens the
// built-in window on a normal start) on a private X server, the user played by xdotool, against
// the stand-in server. What the window stored shows in config.json; what it sent, in the server's
// record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <thread>

#include "engine/tcp_stream.h"
#include "fakes/devserver/dev_server.h"
#include "host/probe.h"
#include "platform/clipboard.h"
#include "platform/desktop_windows.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "settings/config.h"
#include "support/eventually.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "ui/x11_actions.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Conditions here ask the X server or read the window's picture: checked every 100 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(90)) {
  return test_support::eventually(done, limit, std::chrono::milliseconds(100));
}

std::string run(const std::string& program, const std::vector<std::string>& args, const std::string& display) {
  platform::SpawnOptions o;
  o.env["DISPLAY"] = display;
  auto r = platform::run_capture(program, args, o);
  return r.ok() ? r->output : std::string();
}

// Pixel (x, y) of a picture of the window: red, green, blue, alpha.
const std::uint8_t* pixel(const platform::RgbaPicture& p, int x, int y) {
  return &p.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) * 4];
}

// The fields of the sign-in card in a 1180 x 740 window.
constexpr int kServerY = 301, kEmailY = 361, kPasswordY = 421, kFieldX = 600;

class MainWindowProgram : public testing::Test {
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
  void start_window(const std::vector<std::string>& args = {}) {
    const fs::path exe = dir.path() / "target" / "debug" / "quillmere.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(QM_EXE, exe, fs::copy_options::overwrite_existing);
    platform::SpawnOptions o;
    o.env["DISPLAY"] = xvfb.display();
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
    if (auto listener = engine::TcpListener::bind("0.0.0.0", 0)) direct_port = listener->port();
    o.env["QUILLMERE_TEST_DIRECT_PORT"] = std::to_string(direct_port);
    o.die_with_parent = true;
    auto spawned = platform::spawn_process(exe, args, o);
    ASSERT_TRUE(spawned.ok());
    pid = *spawned;
    ASSERT_TRUE(eventually([&] {
      window = run("/usr/bin/xdotool", {"search", "--name", "^Quillmere$"}, xvfb.display());
      if (auto nl = window.find('\n'); nl != std::string::npos) window.resize(nl);
      return !window.empty();
    })) << "no window";
    // The first frame builds the fonts, which takes seconds on a loaded machine. Input sent before
    // it would all reach one frame, where a click, a shortcut and typing cannot be told apart in
    // their order: the steps start once the page has been drawn, and a frame or two after.
    ASSERT_TRUE(eventually([&] { return ui_test::window_drawn(xvfb.display(), std::stoull(window)); })) << "no page drawn";
    std::this_thread::sleep_for(seconds(1));
  }
  // The window's picture as the X server has it; empty when it cannot be read.
  platform::RgbaPicture picture() {
    if (!desktop) {
      auto opened = platform::open_desktop_windows();
      if (!opened.ok()) return {};
      desktop = std::move(*opened);
    }
    auto p = desktop->capture(platform::ProcessWindow{std::stoull(window), 0});
    return p.ok() ? std::move(*p) : platform::RgbaPicture{};
  }
  void xdotool(std::vector<std::string> args) { (void)run("/usr/bin/xdotool", args, xvfb.display()); }
  // Does what the user does and waits until the window shows a change (a focused field, a typed
  // character, a pressed button), so that on a loaded machine the next step does not land in the
  // same frame; a step that changes nothing on screen waits 10 s.
  void step(std::vector<std::string> args) {
    const platform::RgbaPicture before = picture();
    xdotool(std::move(args));
    eventually([&] { return picture().rgba != before.rgba; }, seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A click at a point of the window (1180 x 740; the sign-in card sits at its centre).
  void click(int x, int y) {
    xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    step({"click", "1"});
  }
  void type(const std::string& text) { step({"type", "--delay", "30", text}); }
  void key(const std::string& name) { step({"key", name}); }
  // The account on the server, the window started, and the server's address typed over the
  // field's default.
  void start_with_account() {
    server.add_account("ann@example.com", "secret12", "Ann");
    start_window();
    click(kFieldX, kServerY);
    key("ctrl+a");
    type(server.url());
  }
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path() == "/v2/hosts/heartbeat";
    return n;
  }
  // A probe session of `hold` seconds at the window's host network: an accepted key shows the
  // screen (0); a refused one ends the session early without a picture (3).
  int probe(const std::string& key, const std::string& picture_name, int hold = 3) {
    host::ProbeSettings p;
    p.address = "127.0.0.1";
    p.access_key = key;
    p.picture_path = (dir.path() / picture_name).string();
    p.hold_seconds = static_cast<std::uint64_t>(hold);
    p.first_frame_wait = seconds(120);  // a loaded machine may give the first frame late
    return host::run_probe(p, direct_port);
  }
  std::size_t logins() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST" && r.path() == "/v2/auth";
    return n;
  }

  test_support::Xvfb xvfb;
  std::unique_ptr<platform::DesktopWindows> desktop;
  test_support::TempDir dir;
  fakes::DevServer server{{}};
  pid_t pid = -1;
  std::string window;
  std::uint16_t direct_port = 0;  // where the window's host network listens
};

TEST_F(MainWindowProgram, TypedSignInStoresTheAccount) {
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

  // The right one: the token and the trimmed e-mail land in config.json. On a loaded machine the
  // window may not have taken the first answer yet, and Enter does nothing while it waits: the
  // password is typed again until a second request goes out.
  for (int attempt = 0; attempt < 10 && logins() < 2; ++attempt) {
    click(kFieldX, kPasswordY);
    key("ctrl+a");
    type("secret12");
    key("Return");
    eventually([&] { return logins() >= 2; }, seconds(10));
  }
  ASSERT_TRUE(eventually([&] { return !stored().session_id.empty(); })) << "not signed in; requests: " << logins();
  const settings::Config c = stored();
  EXPECT_EQ(c.email, "ann@example.com");
  EXPECT_EQ(c.server_url, server.url());
  EXPECT_EQ(logins(), 2u);
}

TEST_F(MainWindowProgram, ShortEmailIsRefusedWithoutARequest) {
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

// The host tab of a signed-in window: hosting off is saved as the user's choice and stops the
// heartbeats; on again, one goes out; a typed name reaches config.json and the server; a share
// link lands on the X clipboard and opens a session to this screen until "공유 중지".
TEST_F(MainWindowProgram, HostTabHostingNameAndShareLink) {
  const api::AuthResponse auth = server.add_account("ann@example.com", "secret12", "Ann");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  c.session_id = auth.session_id;
  c.email = "ann@example.com";
  c.host_enabled = true;
  c.host_name = "vm";
  fs::create_directories(config_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(config_path(), settings::config_to_json(c).value(), 0600).ok());
  start_window();
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << "the window does not host";

  click(41, 240);  // the host tab
  // The dot of the hosting line: green while hosting, grey when off.
  auto dot = [&] {
    const platform::RgbaPicture p = picture();
    if (p.width < 1180 || p.height < 740) return std::array<int, 3>{};
    const std::uint8_t* px = pixel(p, 141, 174);
    return std::array<int, 3>{px[0], px[1], px[2]};
  };
  auto green = [](std::array<int, 3> c) { return c[1] > c[0] + 60 && c[1] > c[2] + 40; };
  auto grey = [](std::array<int, 3> c) { return c[0] > 60 && std::abs(c[0] - c[1]) < 24 && std::abs(c[1] - c[2]) < 24; };
  EXPECT_TRUE(eventually([&] { return green(dot()); }));

  click(151, 153);  // hosting off
  ASSERT_TRUE(eventually([&] { return !stored().host_enabled; }));
  EXPECT_TRUE(stored().host_choice_made);
  EXPECT_TRUE(eventually([&] { return grey(dot()); })) << testing::PrintToString(dot());
  const std::size_t before = heartbeats();
  click(151, 153);  // on again
  EXPECT_TRUE(eventually([&] { return heartbeats() > before; }));
  EXPECT_TRUE(stored().host_enabled);
  EXPECT_TRUE(eventually([&] { return green(dot()); }));

  click(384, 432);  // the name, typed over
  key("ctrl+a");
  type("Ann desk 50% ##");
  EXPECT_TRUE(eventually([&] { return stored().host_name == "Ann desk 50% ##"; })) << stored().host_name;
  EXPECT_TRUE(eventually([&] {
    const auto requests = server.requests();
    return std::any_of(requests.begin(), requests.end(), [](const fakes::RawRequest& r) {
      return r.path() == "/v2/hosts/heartbeat" && r.body.find(R"("name":"Ann desk 50% ##")") != std::string::npos;
    });
  }));

  // The share link at the bottom of the page.
  xdotool({"mousemove", "--window", window, "600", "500"});
  step({"click", "--repeat", "10", "--delay", "50", "5"});
  auto clipboard = platform::open_x11_clipboard(xvfb.display());
  ASSERT_TRUE(clipboard.ok());
  click(207, 517);
  ASSERT_TRUE(eventually([&] { return !stored().share_secret.empty(); }));
  const std::string secret = stored().share_secret;
  const std::string link = server.url() + "/g/" + stored().peer_id + "/" + secret + "/";
  EXPECT_TRUE(eventually([&] { return (*clipboard)->read_text() == link; })) << (*clipboard)->read_text().value_or("");
  EXPECT_EQ(probe(secret, "share.png"), 0);
  click(176, 556);  // "공유 중지"
  EXPECT_TRUE(eventually([&] { return stored().share_secret.empty(); }));
  EXPECT_EQ(probe(secret, "revoked.png", 1), 3);
}

// The kernel objects (sockets, pipes) a process holds, by their names in /proc ("socket:[inode]"),
// with or without its standard streams.
std::set<std::string> held_objects(pid_t pid, bool standard_streams) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (!standard_streams && std::stoi(entry.path().filename().string()) <= 2) continue;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) held.insert(target);
  }
  return held;
}

// The signed-in window opens a viewer for a link: besides the standard streams it hands on, the
// viewer holds none of the window's connections to the server, nor its other sockets and pipes,
// whatever opened them.
TEST_F(MainWindowProgram, TheViewerItOpensHoldsNoneOfItsConnections) {
  const api::AuthResponse auth = server.add_account("ann@example.com", "secret12", "Ann");
  server.seed_computers(1, "ann@example.com");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  c.session_id = auth.session_id;
  c.email = "ann@example.com";
  fs::create_directories(config_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(config_path(), settings::config_to_json(c).value(), 0600).ok());
  const std::string node = "Seed0000000000000000000000";
  start_window({"quillmere://connect/" + node});

  pid_t viewer = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : platform::list_processes().value_or(std::vector<platform::ProcessInfo>{}))
      if (std::find(p.argv.begin(), p.argv.end(), "--view") != p.argv.end() &&
          std::find(p.argv.begin(), p.argv.end(), node) != p.argv.end() && p.exe.parent_path() == dir.path() / "target" / "debug")
        viewer = p.pid;
    return viewer > 0;
  })) << "no viewer";
  const std::set<std::string> window_holds = held_objects(pid, true);
  std::vector<std::string> shared;
  for (const auto& object : held_objects(viewer, false))
    if (window_holds.count(object)) shared.push_back(object);
  ::kill(viewer, SIGKILL);
  EXPECT_FALSE(window_holds.empty());
  EXPECT_TRUE(shared.empty()) << testing::PrintToString(shared);
}

// A maintenance notice of level 2 from the server: the window that is not signed in takes it before
// anything else and sends no sign-in while it stands.
TEST_F(MainWindowProgram, MaintenanceNoticeBlocksSignIn) {
  server.add_account("ann@example.com", "secret12", "Ann");
  server.set_downtime(R"({"display":true,"title":"서버 점검","message":"22:00까지 점검합니다.","type":"error",)"
                      R"("link_title":"자세히","link_url":"http://127.0.0.1:1/"})");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  fs::create_directories(config_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(config_path(), settings::config_to_json(c).value(), 0600).ok());
  start_window();
  ASSERT_TRUE(eventually([&] {
    const auto requests = server.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const fakes::RawRequest& r) { return r.path().starts_with("/data/notifications/downtime"); });
  }));
  // The red band of an error notice across the top; it pushes the card 23 points down.
  EXPECT_TRUE(eventually([&] {
    const platform::RgbaPicture p = picture();
    if (p.width < 1180) return false;
    const std::uint8_t* px = pixel(p, 700, 10);
    return px[0] > px[1] + 60 && px[0] > px[2] + 60;
  })) << "no notice band";
  click(kFieldX, kEmailY + 23);
  type("ann@example.com");
  click(kFieldX, kPasswordY + 23);
  type("secret12");
  key("Return");
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(logins(), 0u);
  EXPECT_TRUE(stored().session_id.empty());
}

}  // namespace

// A notice whose title holds characters that none of the window's own texts hold: the title is
// drawn bold all the same (from a bold font prepared for them), so it carries clearly more ink than
// the same words in the message beside it, drawn regular at the same size.
TEST_F(MainWindowProgram, OutsideTextIsDrawnFromAFontOfItsOwnSize) {
  server.set_downtime(R"({"display":true,"title":"긴급 휠넵","message":"긴급 휠넵","type":"error",)"
                      R"("link_title":"","link_url":""})");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  fs::create_directories(config_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(config_path(), settings::config_to_json(c).value(), 0600).ok());
  start_window();
  // Per column of the band: the light of the text above the band's own (its darkest channel).
  auto columns = [](const platform::RgbaPicture& p) {
    std::vector<long> ink(static_cast<std::size_t>(p.width), 0);
    for (int y = 0; y < p.height; ++y) {
      const std::uint8_t* edge = pixel(p, 4, y);
      if (!(edge[0] > 100 && edge[1] < 60)) break;  // below the band
      for (int x = 8; x < p.width; ++x) {
        const std::uint8_t* px = pixel(p, x, y);
        ink[static_cast<std::size_t>(x)] += std::max(0, std::min({px[0], px[1], px[2]}) - edge[1]);
      }
    }
    return ink;
  };
  // The icon, then the title, then (after the widest gap) the message.
  double title = 0, message = 0;
  EXPECT_TRUE(eventually([&] {
    const std::vector<long> ink = columns(picture());
    std::vector<std::pair<int, int>> runs;  // [first, last] columns with ink
    for (int x = 0; x < static_cast<int>(ink.size()); ++x) {
      if (ink[static_cast<std::size_t>(x)] <= 40) continue;
      if (!runs.empty() && x - runs.back().second <= 2) runs.back().second = x;
      else runs.push_back({x, x});
    }
    if (runs.size() < 4) return false;
    std::size_t split = 2;
    for (std::size_t i = 2; i < runs.size(); ++i)
      if (runs[i].first - runs[i - 1].second > runs[split].first - runs[split - 1].second) split = i;
    title = message = 0;
    for (std::size_t i = 1; i < runs.size(); ++i)
      for (int x = runs[i].first; x <= runs[i].second; ++x) (i < split ? title : message) += static_cast<double>(ink[static_cast<std::size_t>(x)]);
    return message > 0 && title > 1.15 * message;
  }, seconds(20))) << "title ink " << title << ", message ink " << message;
}

// Demo mode entered from the sign-in page: the CCTV tiles show the demo pictures, and "지금 확인"
// on the settings page answers at once with the demo text and leaves both update buttons usable.
TEST_F(MainWindowProgram, DemoFromTheSignInPageShowsPicturesAndAnswersTheUpdateCheck) {
  start_window();
  click(590, 596);  // "체험 모드로 둘러보기"
  click(41, 175);   // the CCTV tab
  // The first tile: the demo picture (a light window on a coloured desktop), not a waiting cell.
  auto light_and_colour = [&] {
    const platform::RgbaPicture p = picture();
    if (p.width < 1180) return false;
    std::size_t light = 0, coloured = 0;
    for (int y = 160; y < 390; y += 2)
      for (int x = 140; x < 600; x += 2) {
        const std::uint8_t* px = pixel(p, x, y);
        light += px[0] > 230 && px[1] > 230 && px[2] > 230;
        coloured += std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]}) > 60;
      }
    return light > 2000 && coloured > 2000;
  };
  EXPECT_TRUE(eventually(light_and_colour, seconds(10))) << "no demo picture on the first CCTV tile";
  // Its bottom row is the picture's own (the demo's task bar, as the rows above it), with no line
  // of the opposite edge.
  {
    const platform::RgbaPicture p = picture();
    auto at = [&](int y) { return pixel(p, 370, y); };
    int bottom = 0;
    for (int y = 395; y < 440 && y < p.height; ++y) {
      const std::uint8_t* px = at(y);
      const bool page = px[0] <= 16 && px[1] <= 18 && px[2] <= 24;
      if (!page) bottom = y;
      else if (bottom > 0) break;
    }
    ASSERT_GT(bottom, 0);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(bottom)[c], at(bottom - 3)[c], 6) << "row " << bottom << ", channel " << c;
  }

  click(41, 300);  // the settings tab
  xdotool({"mousemove", "--window", window, "600", "400"});
  for (int i = 0; i < 30; ++i) xdotool({"click", "5"});  // to the end of the page
  std::this_thread::sleep_for(seconds(1));
  // The light of the "지금 확인" label, away from the pointer.
  auto label = [&] {
    xdotool({"mousemove", "--window", window, "900", "650"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const platform::RgbaPicture p = picture();
    long sum = 0;
    for (int y = 508; y < 527 && p.width >= 1180; ++y)
      for (int x = 145; x < 208; ++x) sum += pixel(p, x, y)[1];
    return sum;
  };
  const long before = label();
  click(176, 517);  // "지금 확인"
  std::this_thread::sleep_for(seconds(3));
  const long after = label();
  EXPECT_GT(before, 0);
  EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), 0.05 * static_cast<double>(before))
      << "the update buttons were left disabled";
  // The demo answer appears as a line below the buttons.
  const platform::RgbaPicture p = picture();
  std::size_t lit = 0;
  for (int y = 540; y < 560 && p.width >= 1180; ++y)
    for (int x = 136; x < 500; ++x) lit += pixel(p, x, y)[1] > 120;
  EXPECT_GT(lit, 50u) << "no answer under the update buttons";
}

// At the smallest window (820 wide) the CCTV controls go on in a second row: the full-view button
// is inside the window, and a click on it takes the page to full view (the whole screen).
TEST_F(MainWindowProgram, CctvControlsStayReachableAtTheSmallestWidth) {
  start_window();
  click(590, 596);  // "체험 모드로 둘러보기"
  click(41, 175);   // the CCTV tab
  xdotool({"windowsize", window, "820", "600"});
  ASSERT_TRUE(eventually([&] { return picture().width == 820; }));
  std::this_thread::sleep_for(seconds(1));
  click(182, 169);  // "전체 보기 (F11)", first in the second row
  EXPECT_TRUE(eventually([&] { return picture().width > 820; }, seconds(10))) << "the full-view button was out of reach";
}

// A notice whose message runs over several lines keeps its link button on the band, beside the
// message: the button's label is drawn at the band's right end.
TEST_F(MainWindowProgram, LongNoticeKeepsItsLinkButton) {
  std::string message;
  for (int i = 0; i < 12; ++i) message += "점검 중에는 접속과 로그인이 잠시 끊길 수 있습니다. ";
  server.set_downtime(R"({"display":true,"title":"점검 안내","message":")" + message +
                      R"(","type":"warning","link_title":"자세히","link_url":"http://127.0.0.1:1/"})");
  settings::Config c = settings::config_defaults();
  c.server_url = server.url();
  fs::create_directories(config_path().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(config_path(), settings::config_to_json(c).value(), 0600).ok());
  start_window();
  // The band's rows (its colour at the left edge), and the button's dark fill in its last 120 columns.
  EXPECT_TRUE(eventually([&] {
    const platform::RgbaPicture p = picture();
    if (p.width < 1180) return false;
    int rows = 0;
    std::size_t button = 0;  // its dark fill
    for (int y = 0; y < p.height; ++y, ++rows) {
      const std::uint8_t* edge = pixel(p, 4, y);
      if (!(edge[0] > 100 && edge[1] > 60 && edge[2] < 40)) break;
      for (int x = p.width - 120; x < p.width - 8; ++x) {
        const std::uint8_t* px = pixel(p, x, y);
        button += std::max({px[0], px[1], px[2]}) < 70;
      }
    }
    return rows > 40 && button > 400;
  }, seconds(20))) << "no link button at the end of the notice band";
}
