// The settings tab's page, driven with the mouse on the fake seam.
#include <gmock/gmock.h>

#include "ui/pages/settings_page.h"
#include "page_driver.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

struct SettingsPage : PageDriver {
  explicit SettingsPage(settings::Config c = signed_in_config(), bool demo = false) : PageDriver(std::move(c), demo) {
    edit_with(ui::pages::settings_page);
  }
};

template <typename T>
bool raised(const std::vector<ui::UiAction>& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const ui::UiAction& a) { return std::holds_alternative<T>(a); });
}

TEST(SettingsPage, WebAddressesHaveOneSlashWhateverTheServerAddressEndsWith) {
  settings::Config c = Window::signed_in_config();
  c.server_url = "http://server.test///";
  c.is_admin = true;
  SettingsPage w(c);
  w.click("/account/open");
  w.click("admin_console");
  w.click("//copy");
  EXPECT_THAT(w.tk.opened, ElementsAre("http://server.test/account", "http://server.test/admin"));
  EXPECT_THAT(w.tk.clipboard, ElementsAre("http://server.test/"));
}

TEST(SettingsPage, AccountSection) {
  settings::Config c = Window::signed_in_config();
  c.session_id.clear();
  SettingsPage direct(c);  // entered through "서버 없이 ID로 바로 접속"
  EXPECT_FALSE(direct.shown("logout"));
  EXPECT_FALSE(direct.shown("my_page"));

  SettingsPage user;  // not an admin
  EXPECT_FALSE(user.shown("admin_console"));
  EXPECT_TRUE(user.shown("/admin/open"));  // the grid always lists it
  user.click("logout");
  EXPECT_TRUE(raised<ui::action::Logout>(user.actions));
}

TEST(SettingsPage, UpdateButtonsFollowTheWorker) {
  SettingsPage w;
  w.click("check_update");
  w.click("install_update");
  EXPECT_TRUE(raised<ui::action::CheckUpdate>(w.actions));
  EXPECT_TRUE(raised<ui::action::InstallUpdate>(w.actions));

  w.actions.clear();
  w.state->update_busy = true;
  w.draw();
  w.click("check_update");
  w.click("install_update");
  EXPECT_TRUE(w.actions.empty());

  w.state->update_ready = "0.3.11";
  w.draw();
  EXPECT_FALSE(w.shown("install_update"));
  w.click("restart");
  EXPECT_TRUE(raised<ui::action::Restart>(w.actions));

  EXPECT_EQ(ui::pages::update_interval_label("release"), "1시간");
  EXPECT_EQ(ui::pages::update_interval_label("Release"), "30초");
  EXPECT_EQ(ui::pages::update_interval_label("beta"), "30초");
}

TEST(SettingsPage, ChoicesAreSavedAndSchemeRegistrationIsAnAction) {
  SettingsPage w;
  w.click("모든 연결");
  EXPECT_EQ(w.fake.file.force_relay, 1u);
  w.click("수동 (알려만 주고, 설치는 직접)");
  EXPECT_FALSE(w.fake.file.auto_update);
  EXPECT_EQ(w.changes, 2);
  // Choosing what is already chosen changes nothing.
  w.click("모든 연결");
  EXPECT_EQ(w.changes, 2);

  w.fake.refuse_writes = true;
  w.click("인터넷 연결만");
  EXPECT_EQ(w.state->config.force_relay, 2u);
  EXPECT_TRUE(w.state->status_is_error);
  EXPECT_THAT(w.state->status, ::testing::StartsWith("설정을 저장하지 못했습니다: "));

  w.click("register_scheme");
  EXPECT_TRUE(raised<ui::action::RegisterUrlScheme>(w.actions));
}

}  // namespace
}  // namespace ui_test
