// The window's start: which threads start in which mode, the start tab, demo data and the first
// requests, and the host network's start.
#include <gmock/gmock.h>

#include "ui/app_state.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

app::InstanceLock lock_with_channel() {
  app::InstanceLock lock;
  lock.lock_file = core::UniqueFd(::dup(0));
  lock.socket = core::UniqueFd(::dup(0));
  lock.channel = core::UniqueFd(::dup(0));
  return lock;
}

TEST(WindowStart, TabOption) {
  struct Case {
    std::optional<std::string> tab;
    std::uint8_t expected;
  };
  const Case cases[] = {{std::nullopt, 0}, {"host", 2},        {"Host", 0},         {"cctv", 1},
                        {"cctv-single", 1}, {"cctv-connect", 1}, {"settings", 3},   {"guide", 4},
                        {"whatsnew", 0},    {"notice", 0},       {"computers", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab.value_or("(none)"));
    Window w;
    ui::GuiOptions o;
    o.start_tab = c.tab;
    w.start(std::move(o));
    EXPECT_EQ(w.state->tab, c.expected);
    // Sample windows only in demo mode.
    EXPECT_FALSE(w.state->whats_new.has_value());
    EXPECT_FALSE(w.state->downtime_notice.has_value());
  }
}

TEST(WindowStart, ThreadsAndRequestsByMode) {
  struct Case {
    const char* name;
    bool signed_in, demo, screenshot, notice, lock;
    std::vector<std::string> threads;
    bool me_sent;
    int writes;
  };
  const Case cases[] = {
      {"normal, signed in", true, false, false, false, true,
       {"instance", "api", "cctv-upload", "cctv-fetch", "viewer-watch", "update"}, true, 1},
      {"normal, signed out", false, false, false, false, true,
       {"instance", "api", "cctv-upload", "cctv-fetch", "viewer-watch", "update"}, false, 1},
      {"demo", true, true, false, false, false, {"api"}, false, 0},
      {"screenshot, signed in", true, false, true, false, false, {"api"}, true, 1},
      {"screenshot, signed out", false, false, true, false, false, {"api"}, false, 1},
      {"another user's instance", true, false, false, true, false, {"api"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.fake.file = c.signed_in ? Window::signed_in_config() : settings::config_defaults();
    ui::GuiOptions o;
    o.demo = c.demo;
    if (c.screenshot) o.screenshot = "/tmp/x.png";
    if (c.notice) o.notice = "다른 사용자";
    if (c.lock) o.instance_lock = lock_with_channel();
    w.start(std::move(o));
    EXPECT_EQ(w.fake.started, c.threads);
    EXPECT_EQ(of_kind<api::request::Me>(w.take_requests()).size(), c.me_sent ? 1u : 0u);
    EXPECT_EQ(w.fake.writes, c.writes);
    EXPECT_EQ(w.state->signed_in, c.signed_in || c.demo);
  }
}

TEST(WindowStart, AnotherUsersInstanceSendsAndWritesNothing) {
  Window w;
  w.fake.file = Window::signed_in_config();
  ui::GuiOptions o;
  o.notice = "'bob' 사용자가 Quillmere를 이미 실행하고 있습니다.";
  w.start(std::move(o));
  for (int i = 0; i < 3; ++i) {
    w.frame();
    w.advance(70s);
  }
  ui::app_on_exit(*w.state);
  EXPECT_TRUE(w.take_requests().empty());
  EXPECT_EQ(w.fake.writes, 0);
  EXPECT_EQ(w.fake.clean_marks, 0);
  EXPECT_TRUE(w.fake.programs.empty());
  // Only on input: no frame is asked for.
  EXPECT_FALSE(w.tk.repaint.has_value());
}

TEST(WindowStart, DemoData) {
  Window w;
  w.fake.file = Window::signed_in_config();
  ui::GuiOptions o;
  o.demo = true;
  o.start_tab = "resolution";
  w.start(std::move(o));
  const auto& s = *w.state;
  ASSERT_EQ(s.hosts.size(), 4u);
  EXPECT_TRUE(s.hosts_loaded);
  EXPECT_EQ(s.config.user_name, "데모 사용자");
  ASSERT_TRUE(s.resolution_dialog.has_value());
  EXPECT_EQ(s.resolution_dialog->host.name, "스튜디오 워크스테이션");
  EXPECT_EQ(s.resolution_dialog->settings.mode, 1u);
  // The real record is kept aside untouched.
  ASSERT_TRUE(s.real_config.has_value());
  EXPECT_EQ(s.real_config->user_name, "Ann");

  Window single;
  o = {};
  o.demo = true;
  o.start_tab = "cctv-single";
  single.start(std::move(o));
  EXPECT_EQ(single.state->cctv_single, "DemoStudioPC00000000000001");
  EXPECT_EQ(single.state->tab, 1);

  Window whatsnew;
  o = {};
  o.demo = true;
  o.start_tab = "whatsnew";
  whatsnew.start(std::move(o));
  ASSERT_TRUE(whatsnew.state->whats_new.has_value());
  EXPECT_EQ(whatsnew.state->whats_new->ver, 10);
  EXPECT_EQ(whatsnew.state->tab, 0);
}

TEST(WindowStart, HostingEngineStartsOnceAfterSignInAndNotInDemo) {
  Window w;
  settings::Config c = Window::signed_in_config();
  c.session_id.clear();
  w.fake.file = c;
  w.start();
  ui::start_hosting_engine(*w.state);
  EXPECT_TRUE(w.fake.networks.empty());  // no token yet
  w.state->config.session_id = "token-1";
  ui::start_hosting_engine(*w.state);
  ui::start_hosting_engine(*w.state);
  ASSERT_EQ(w.fake.networks.size(), 1u);
  EXPECT_EQ(w.fake.networks[0].peer_id, "SelfPeer");
  EXPECT_TRUE(w.state->hosting->load());
  EXPECT_THAT(w.state->access_keys->copy(), ElementsAre(std::string(32, 'k')));

  Window demo;
  demo.fake.file = Window::signed_in_config();
  ui::GuiOptions o;
  o.demo = true;
  demo.start(std::move(o));
  ui::start_hosting_engine(*demo.state);
  EXPECT_TRUE(demo.fake.networks.empty());
}

}  // namespace
}  // namespace ui_test
