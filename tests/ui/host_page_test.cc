// The host tab's page, driven with the mouse and the keyboard on the fake seam.
#include <gmock/gmock.h>

#include "core/helpers.h"
#include "ui/pages/host_page.h"
#include "ui/timers.h"
#include "page_driver.h"

namespace ui_test {
namespace {

constexpr char kHosting[] = "이 컴퓨터를 온라인에 등록 (호스팅)";
constexpr char kUnattended[] = "무인 접속 사용";

struct HostPage : PageDriver {
  explicit HostPage(settings::Config c = signed_in_config(), bool demo = false) : PageDriver(std::move(c), demo) {
    edit_with(ui::pages::host_page, true);
  }
};

template <typename T>
int count_of(const std::vector<ui::UiAction>& actions) {
  return static_cast<int>(std::count_if(actions.begin(), actions.end(),
                                        [](const ui::UiAction& a) { return std::holds_alternative<T>(a); }));
}

TEST(HostPage, HostingOffIsTheUsersChoiceAndStopsServingAtOnceEvenWhenTheSaveFails) {
  HostPage w;
  // The host network runs after the account reply.
  w.reply(api::reply::Me{{7, "Ann", "", false, {}}});
  w.frame();
  ASSERT_TRUE(w.state->hosting->load());
  (void)w.take_requests();
  w.draw();

  w.fake.refuse_writes = true;
  w.state->last_heartbeat = w.state->now();
  w.click(kHosting);
  EXPECT_EQ(w.changes, 1);
  EXPECT_FALSE(w.state->config.host_enabled);
  EXPECT_TRUE(w.state->config.host_choice_made);
  EXPECT_FALSE(w.state->last_heartbeat.has_value());
  EXPECT_TRUE(w.state->status_is_error);
  EXPECT_EQ(w.state->status, "설정을 저장하지 못했습니다: config.json: 권한이 없습니다");
  EXPECT_TRUE(w.fake.file.host_enabled);  // nothing was written
  ui::publish_hosting_state(*w.state);
  EXPECT_FALSE(w.state->hosting->load());

  // Ticking it again with a writable file saves both keys and makes the heartbeat due at once.
  w.fake.refuse_writes = false;
  w.draw();
  w.click(kHosting);
  EXPECT_TRUE(w.fake.file.host_enabled);
  EXPECT_TRUE(w.fake.file.host_choice_made);
  w.frame();
  EXPECT_EQ(of_kind<api::request::Heartbeat>(w.take_requests()).size(), 1u);
}

TEST(HostPage, TypedNameAndClampedGuestCountAreSaved) {
  HostPage w;
  w.state->config.host_name.clear();
  w.draw();
  w.type_into("host_name", "3층 %s ##PC");
  EXPECT_EQ(w.state->config.host_name, "3층 %s ##PC");
  EXPECT_EQ(w.fake.file.host_name, "3층 %s ##PC");

  w.drag("max_guests", 4000);
  EXPECT_EQ(w.state->config.max_guests, 10u);
  EXPECT_EQ(w.fake.file.max_guests, 10u);
  w.drag("max_guests", -2000);
  EXPECT_EQ(w.fake.file.max_guests, 1u);
}

TEST(HostPage, ShareLinkRowCopyStopAndCreate) {
  settings::Config c = Window::signed_in_config();
  c.server_url = "http://server.test//";
  c.share_secret = "s3cr3t";
  c.host_enabled = false;
  c.host_choice_made = true;
  HostPage w(c);
  const std::string link = "http://server.test/g/SelfPeer/s3cr3t/";
  ASSERT_TRUE(w.shown("share/open"));
  w.click("share/copy");
  EXPECT_THAT(w.tk.clipboard, ::testing::ElementsAre(link));
  w.click("share/open");
  EXPECT_THAT(w.tk.opened, ::testing::ElementsAre(link));
  w.click("stop_share");
  EXPECT_EQ(count_of<ui::action::StopShareLink>(w.actions), 1);

  w.state->config.share_secret.clear();
  w.draw();
  EXPECT_FALSE(w.shown("share/open"));
  w.click("create_share");
  EXPECT_EQ(count_of<ui::action::CreateShareLink>(w.actions), 1);

  w.click("remove_self");
  ASSERT_EQ(count_of<ui::action::RemoveHost>(w.actions), 1);
  EXPECT_EQ(std::get<ui::action::RemoveHost>(w.actions.back()).peer_id, "SelfPeer");
}

TEST(HostPage, WithoutATokenTheAccountControlsAreDisabled) {
  settings::Config c = Window::signed_in_config();
  c.session_id.clear();
  HostPage w(c);
  w.click("create_share");
  w.click("remove_self");
  w.click(kUnattended);
  EXPECT_TRUE(w.actions.empty());
  EXPECT_THAT(w.fake.started, ::testing::Not(::testing::Contains("install-node")));

  HostPage demo(c, true);
  demo.click(kUnattended);
  EXPECT_THAT(demo.fake.started, ::testing::Contains("install-node"));
}

TEST(HostPage, UnattendedSwitchWaitsForTheInstallerAndShowsItsOutcome) {
  HostPage w;
  w.click(kUnattended);
  EXPECT_THAT(w.fake.started, ::testing::Contains("install-node"));
  EXPECT_TRUE(w.state->node_switch_busy);
  EXPECT_TRUE(w.state->node_switch_on);
  // A second click while busy starts nothing.
  w.click(kUnattended);
  EXPECT_EQ(std::count(w.fake.started.begin(), w.fake.started.end(), "install-node"), 1);

  // The prompt was declined: idle again, the installer's text in red, the box shows the machine.
  ASSERT_TRUE(w.fake.install_slot);
  w.fake.install_slot->set(core::permission_denied("관리자 권한을 받지 못했습니다"));
  w.draw();
  EXPECT_FALSE(w.state->node_switch_busy);
  EXPECT_FALSE(w.state->node_message.ok);
  EXPECT_EQ(w.state->node_message.text, "관리자 권한을 받지 못했습니다");
  EXPECT_FALSE(w.state->install_result->get().has_value());

  // Installed now; clearing the box uninstalls, and success reads as switched off.
  w.fake.installed = true;
  w.draw();
  w.click(kUnattended);
  EXPECT_THAT(w.fake.started, ::testing::Contains("uninstall-node"));
  EXPECT_FALSE(w.state->node_switch_on);
  w.fake.install_slot->set({});
  w.draw();
  EXPECT_TRUE(w.state->node_message.ok);
  EXPECT_EQ(w.state->node_message.text, "무인 접속을 껐습니다. 이제 이 창이 로그인한 동안만 화면을 보냅니다");
}

}  // namespace
}  // namespace ui_test
