// The frame: forwarded links, screenshot mode, restart, the status line, the frame schedule and
// the web-address gate.
#include <gmock/gmock.h>

#include <fstream>

#include "support/temp_env.h"
#include "ui/actions.h"
#include "ui/frame.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using VC = ui::ViewportCommand;

// A window whose instance listener hands its sender to the test.
struct LinkedWindow : Window {
  LinkedWindow() {
    fake.services.start_instance_listener = [this](core::UniqueFd, core::Sender<std::string> tx,
                                                   std::function<void()>) { links.emplace(std::move(tx)); };
    ui::GuiOptions o;
    o.instance_lock.emplace();
    o.instance_lock->channel = core::UniqueFd(::dup(0));
    start(std::move(o));
  }
  std::optional<core::Sender<std::string>> links;
};

TEST(Frame, TwoLinksInOneFrameTheSecondWins) {
  LinkedWindow w;
  w.state->tab = ui::kTabHost;
  (void)w.links->send("quillmere://connect/FIRST1/?host_secret=aaa");
  (void)w.links->send("quillmere://connect/SECOND2/?host_secret=bbb");
  w.frame();
  EXPECT_THAT(w.tk.commands, ElementsAre(VC::Visible, VC::NotMinimised, VC::Focus, VC::Visible, VC::NotMinimised,
                                         VC::Focus));
  EXPECT_EQ(w.state->link_peer_id, "SECOND2");
  EXPECT_EQ(w.state->link_secret, "bbb");
  EXPECT_EQ(w.state->tab, ui::kTabComputers);
  EXPECT_EQ(w.state->status, "링크를 이미 열려 있는 Quillmere에서 엽니다");
}

TEST(Frame, ArgumentWithoutNodeIdOnlyBringsTheWindowForward) {
  LinkedWindow w;
  (void)w.links->send("--tray");
  w.frame();
  EXPECT_EQ(w.tk.commands.size(), 3u);
  EXPECT_FALSE(w.state->link_peer_id.has_value());
  EXPECT_TRUE(w.state->status.empty());
}

TEST(Frame, LinkWhileSignedOutWaitsForTheHostList) {
  LinkedWindow w;
  (void)w.links->send("quillmere://connect/Peer42/");
  w.frame();
  EXPECT_EQ(w.state->link_peer_id, "Peer42");
  EXPECT_TRUE(of_kind<api::request::ListHosts>(w.take_requests()).empty());  // signed out: no list request
  // After a sign-in the list arrives without that computer.
  w.state->signed_in = true;
  w.state->config.session_id = "t";
  w.reply(api::reply::Hosts{{host("Other", "다른 PC")}});
  w.frame();
  EXPECT_FALSE(w.state->link_peer_id.has_value());
  EXPECT_EQ(w.state->status, "링크의 컴퓨터를 목록에서 찾을 수 없습니다");
  EXPECT_TRUE(w.state->status_is_error);
}

TEST(Frame, ScreenshotOnceInFrame120AndTheWindowClosesEvenWhenTheWriteFails) {
  test_support::TempDir dir;
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    Window w;
    ui::GuiOptions o;
    // A path below a regular file cannot be written.
    (void)std::ofstream(dir.path() / "file");
    o.screenshot = writable ? dir.path() / "sub" / "shot.png" : dir.path() / "file" / "shot.png";
    w.start(std::move(o));
    for (int i = 1; i <= 119; ++i) w.frame();
    EXPECT_TRUE(w.tk.commands.empty());
    EXPECT_EQ(w.tk.repaint, std::chrono::milliseconds(0));  // frames back to back
    w.frame();
    EXPECT_THAT(w.tk.commands, ElementsAre(VC::Screenshot));
    w.frame();
    EXPECT_THAT(w.tk.commands, ElementsAre(VC::Screenshot));  // once
    w.tk.screenshot = ui::RgbaPicture{2, 1, std::vector<std::uint8_t>(8, 200)};
    testing::internal::CaptureStderr();
    w.frame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(w.tk.commands, ElementsAre(VC::Screenshot, VC::Close));
    EXPECT_EQ(std::filesystem::exists(*w.state->screenshot_path), writable);
    if (!writable) {
      EXPECT_THAT(err, ::testing::StartsWith("screenshot failed: "));
    }
    // Screenshot mode sends no notice fetch and hands over nothing.
    EXPECT_TRUE(of_kind<api::request::FetchDowntime>(w.take_requests()).empty());
    EXPECT_TRUE(w.fake.programs.empty());
  }
}

TEST(Frame, ArgsWithoutDemo) {
  EXPECT_THAT(ui::args_without_demo({"quillmere.exe", "--demo", "--tab", "host", "--demo", "x"}),
              ElementsAre("--tab", "host", "x"));
  EXPECT_THAT(ui::args_without_demo({"quillmere.exe"}), ElementsAre());
  EXPECT_THAT(ui::args_without_demo({}), ElementsAre());
  EXPECT_THAT(ui::args_without_demo({"q", "--demo=1", "--DEMO"}), ElementsAre("--demo=1", "--DEMO"));
}

TEST(Frame, RestartAfterTheOtherActionsOfTheFrame) {
  Window w;
  w.fake.file = Window::signed_in_config();
  ui::GuiOptions o;
  o.demo = true;
  w.start(std::move(o), {"quillmere.exe", "--demo", "--tab", "guide"});
  w.state->queued_actions = {ui::action::Restart{}, ui::action::Refresh{}};
  w.frame();
  EXPECT_THAT(w.fake.relaunches, ElementsAre(ElementsAre("--tab", "guide")));
  EXPECT_EQ(w.state->status, "목록을 새로 고쳤습니다");
  EXPECT_THAT(w.tk.commands, ElementsAre(VC::Close));

  w.fake.relaunch_ok = false;
  w.tk.commands.clear();
  w.state->queued_actions = {ui::action::Restart{}};
  w.frame();
  EXPECT_TRUE(w.tk.commands.empty());
  EXPECT_EQ(w.state->status, "새 버전을 시작하지 못했습니다. 직접 다시 실행해 주세요");
  EXPECT_TRUE(w.state->status_is_error);
}

TEST(Frame, StatusMessagesAndExpiry) {
  Window w;
  w.start();
  ui::set_status_message(*w.state, "오류", true);
  EXPECT_EQ(w.state->status_expires_at, w.tk.fake_clock.now() + 10s);
  ui::set_status_message(*w.state, "안내", false);
  EXPECT_FALSE(w.state->status_expires_at.has_value());
  ui::set_status_message(*w.state, "오류", true);
  w.advance(9s);
  w.frame();
  EXPECT_EQ(w.state->status, "오류");
  w.advance(1s);
  w.frame();
  EXPECT_EQ(w.state->status, "");
}

TEST(Frame, NextFrameWithinASecondHalfOnTheCctvPageAtOnceAfterActions) {
  Window w;
  w.fake.file = Window::signed_in_config();
  w.start();
  w.frame();
  EXPECT_EQ(w.tk.repaint, 1000ms);
  w.state->tab = ui::kTabCctv;
  w.frame();
  EXPECT_EQ(w.tk.repaint, 500ms);
  // An error expiring in 300 ms brings the next frame forward.
  w.state->tab = ui::kTabComputers;
  ui::set_status_message(*w.state, "x", true);
  w.advance(9700ms);
  w.frame();
  EXPECT_EQ(w.tk.repaint, 300ms);
  w.state->queued_actions.push_back(ui::action::Refresh{});
  w.frame();
  EXPECT_EQ(w.tk.repaint, 0ms);
}

TEST(Frame, OnlyWebAddressesAreOpened) {
  Window w;
  w.start();
  struct Case {
    std::string address;
    std::optional<std::string> opened;
  };
  const Case cases[] = {{"https://example.com/a", "https://example.com/a"},
                        {"  HTTP://Example.com/ \n", "HTTP://Example.com/"},
                        {"HttpS://x", "HttpS://x"},
                        {"file:///etc/passwd", std::nullopt},
                        {"javascript:alert(1)", std::nullopt},
                        {"--help", std::nullopt},
                        {"http:/x", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    w.tk.opened.clear();
    w.fake.log.clear();
    EXPECT_EQ(ui::open_web_address(*w.state, c.address), c.opened.has_value());
    if (c.opened) {
      EXPECT_THAT(w.tk.opened, ElementsAre(*c.opened));
    } else {
      EXPECT_TRUE(w.tk.opened.empty());
      ASSERT_EQ(w.fake.log.size(), 1u);
      EXPECT_THAT(w.fake.log[0], ::testing::StartsWith("[app] "));
    }
  }
  // Control characters in the refused text are replaced in the log line.
  w.fake.log.clear();
  (void)ui::open_web_address(*w.state, "ftp://a\x1b[2Jb\x7f");
  EXPECT_THAT(w.fake.log.at(0), HasSubstr("ftp://a?[2Jb?"));
  // A machine without a browser opener: the status line says so, with the address to copy.
  w.tk.browser = false;
  EXPECT_FALSE(ui::open_web_address(*w.state, "https://example.com/a"));
  EXPECT_EQ(w.state->status, "웹 브라우저를 열지 못했습니다 (xdg-open is not in PATH) · 주소: https://example.com/a");
  EXPECT_TRUE(w.state->status_is_error);
}

}  // namespace
}  // namespace ui_test
