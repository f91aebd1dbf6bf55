// The actions, and the revocation, demo and save rules around them.
#include <gmock/gmock.h>

#include "ui/actions.h"
#include "ui/host_list.h"
#include "ui/pages/chrome.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

struct SignedIn : Window {
  explicit SignedIn(bool demo = false) {
    fake.file = signed_in_config();
    ui::GuiOptions o;
    o.demo = demo;
    start(std::move(o));
    (void)take_requests();
  }
  void run(ui::UiAction a) { ui::run_action(*state, std::move(a)); }
  // Signs in fully: the account reply starts the host network.
  void host_network_up() {
    reply(api::reply::Me{{7, "Ann", "", false, {}}});
    frame();
    (void)take_requests();
  }
};

TEST(Actions, QueuedActionsRunAfterTheFramesOwnInOrder) {
  SignedIn w;
  w.state->queued_actions = {ui::action::RemoveHost{"Q1"}, ui::action::RemoveHost{"Q2"}};
  ui::run_actions(*w.state, {ui::action::RemoveHost{"F1"}, ui::action::Refresh{}, ui::action::RemoveHost{"F2"}});
  std::vector<std::string> order;
  for (const auto& r : w.take_requests()) {
    if (auto* rm = std::get_if<api::request::RemoveHost>(&r)) order.push_back(rm->peer_id);
    if (std::holds_alternative<api::request::ListHosts>(r)) order.push_back("list");
  }
  EXPECT_THAT(order, ElementsAre("F1", "list", "F2", "Q1", "Q2"));
  EXPECT_TRUE(w.state->queued_actions.empty());
}

TEST(Actions, ConnectControl) {
  SignedIn w;
  auto h = host("P", "작업실");
  w.state->cctv_single = "P";
  w.run(ui::action::ConnectControl{h});
  ASSERT_EQ(w.state->remote_targets.count("P"), 1u);
  EXPECT_EQ(w.state->remote_targets["P"].label, "'작업실' (Bo#3)");
  EXPECT_FALSE(w.state->cctv_single.has_value());
  w.run(ui::action::ConnectControl{h});
  EXPECT_EQ(w.state->status, "'작업실' 은(는) 이미 접속 모드입니다. 열린 원격 창에서 제어하세요");
  EXPECT_EQ(w.fake.launches.size(), 1u);

  auto idle = host("I", "잠든 PC");
  idle.engine_up = false;
  w.run(ui::action::ConnectControl{idle});
  EXPECT_EQ(w.state->remote_targets.count("I"), 0u);
  EXPECT_TRUE(w.state->status_is_error);
  auto offline = host("O", "꺼진 PC", false);
  w.run(ui::action::ConnectControl{offline});
  EXPECT_EQ(w.state->remote_targets.count("O"), 0u);
}

TEST(Actions, RemoveOwnComputerSwitchesHostingOffAndStillAsksTheServer) {
  SignedIn w;
  w.run(ui::action::RemoveHost{"SelfPeer"});
  EXPECT_FALSE(w.fake.file.host_enabled);
  EXPECT_EQ(of_kind<api::request::RemoveHost>(w.take_requests()).size(), 1u);

  SignedIn demo(true);
  demo.run(ui::action::RemoveHost{"DemoHomePC0000000000000004"});
  EXPECT_EQ(demo.state->hosts.size(), 3u);
  EXPECT_TRUE(demo.take_requests().empty());
}

TEST(Actions, UpdatesAndSchemeAndResolution) {
  SignedIn demo(true);
  demo.run(ui::action::InstallUpdate{});
  EXPECT_EQ(demo.state->update_line, "체험 모드에서는 업데이트를 확인하지 않습니다.");
  EXPECT_TRUE(demo.fake.manual_updates.empty());

  SignedIn w;
  w.run(ui::action::CheckUpdate{});
  EXPECT_TRUE(w.state->update_busy);
  EXPECT_EQ(w.state->update_line, "업데이트를 확인하는 중…");
  w.run(ui::action::InstallUpdate{});
  EXPECT_EQ(w.state->update_line, "새 버전을 받아 확인하는 중…");
  ASSERT_EQ(w.fake.manual_updates.size(), 2u);
  EXPECT_FALSE(w.fake.manual_updates[0].install);
  EXPECT_TRUE(w.fake.manual_updates[1].install);
  EXPECT_EQ(w.fake.manual_updates[1].channel, "release");

  w.fake.services.register_url_scheme = []() -> core::Status { return core::io_error("링크 등록에 실패했습니다"); };
  w.run(ui::action::RegisterUrlScheme{});
  EXPECT_EQ(w.state->status, "링크 등록에 실패했습니다");
  EXPECT_TRUE(w.state->status_is_error);

  w.state->config.recv_mode = 2;
  w.run(ui::action::ChooseResolution{host("P", "p")});
  ASSERT_TRUE(w.state->resolution_dialog.has_value());
  EXPECT_EQ(w.state->resolution_dialog->settings.mode, 2u);
}

TEST(Actions, ShareLinks) {
  SignedIn w;
  w.run(ui::action::CreateShareLink{});
  const std::string first = w.fake.file.share_secret;
  w.frame();
  w.run(ui::action::CreateShareLink{});
  const std::string second = w.fake.file.share_secret;
  w.frame();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_NE(first, second);
  ASSERT_EQ(w.tk.clipboard.size(), 2u);
  EXPECT_EQ(w.tk.clipboard[1], "http://server.test/g/SelfPeer/" + second + "/");
  EXPECT_EQ(w.state->status, "공유 링크를 만들어 클립보드에 복사했습니다. 접속하게 할 사람에게 보내세요.");
  w.run(ui::action::StopShareLink{});
  EXPECT_EQ(w.fake.file.share_secret, "");
  EXPECT_EQ(w.state->status, "공유 링크를 무효로 만들었습니다.");
  EXPECT_EQ(w.state->status_expires_at, w.tk.fake_clock.now() + 5s);
  EXPECT_FALSE(w.state->last_heartbeat.has_value());
}

// Mend: once the host network runs, hosting and the keys follow the settings in every frame.
TEST(Actions, RevocationTakesEffectAtOnceInBackoffAndSignedOut) {
  SignedIn w;
  w.host_network_up();
  w.run(ui::action::CreateShareLink{});
  w.frame();
  const std::string secret = w.state->config.share_secret;
  EXPECT_TRUE(w.state->access_keys->contains(secret));
  // A back-off pause does not delay the revocation.
  w.state->backoff_until = w.tk.fake_clock.now() + std::chrono::hours(2);
  w.run(ui::action::StopShareLink{});
  w.frame();
  EXPECT_FALSE(w.state->access_keys->contains(secret));
  EXPECT_TRUE(w.state->access_keys->contains(std::string(32, 'k')));
  // Signing out stops hosting at once: no key opens a session, the running ones end, and the
  // status bar says so; ticking hosting while signed out changes nothing.
  w.run(ui::action::Logout{});
  w.frame();
  (void)w.take_requests();
  EXPECT_FALSE(w.state->hosting->load());
  EXPECT_TRUE(w.state->access_keys->copy().empty());
  EXPECT_EQ(ui::pages::engine_state(*w.state).first, "엔진 시작 대기");
  w.state->config.host_enabled = false;
  w.frame();
  EXPECT_FALSE(w.state->hosting->load());
  EXPECT_EQ(ui::pages::engine_state(*w.state).first, "호스트 꺼짐");
  w.state->config.host_enabled = true;
  w.frame();
  EXPECT_FALSE(w.state->hosting->load());
  // Network work keeps its gates: signed out, nothing is sent.
  w.advance(60s);
  w.frame();
  EXPECT_TRUE(of_kind<api::request::Heartbeat>(w.take_requests()).empty());
}

// Mend: demo mode works on a copy that is never saved nor published.
TEST(Actions, DemoModeTouchesNothingReal) {
  SignedIn w(true);
  const settings::Config real = w.fake.file;
  w.run(ui::action::CreateShareLink{});
  w.run(ui::action::RemoveHost{"SelfPeer"});
  w.run(ui::action::Logout{});
  EXPECT_EQ(w.fake.writes, 0);
  EXPECT_EQ(w.fake.file, real);
  EXPECT_TRUE(w.take_requests().empty());
  // Leaving demo mode puts the real record back, token included; the sign-in page shows next.
  EXPECT_FALSE(w.state->demo);
  EXPECT_FALSE(w.state->signed_in);
  EXPECT_EQ(w.state->config.session_id, "token-1");
  EXPECT_EQ(w.state->config.share_secret, real.share_secret);
  EXPECT_TRUE(w.state->hosts.empty());

  // A window that runs the host network and then enters demo mode keeps serving the real record.
  SignedIn host_window;
  host_window.host_network_up();
  ui::enter_demo(*host_window.state);
  host_window.run(ui::action::CreateShareLink{});
  host_window.frame();
  EXPECT_EQ(host_window.state->access_keys->copy(), std::vector<std::string>{std::string(32, 'k')});
  ui::leave_demo(*host_window.state);
  EXPECT_EQ(host_window.state->config.share_secret, "");
}

// Mend: a share-link change that cannot be saved is reported as an error.
TEST(Actions, FailedSaveOfTheShareLink) {
  SignedIn w;
  w.host_network_up();
  w.run(ui::action::CreateShareLink{});
  w.frame();
  const std::string secret = w.state->config.share_secret;
  w.tk.clipboard.clear();
  w.fake.refuse_writes = true;

  w.run(ui::action::CreateShareLink{});
  w.frame();
  EXPECT_EQ(w.state->config.share_secret, secret);  // undone
  EXPECT_TRUE(w.tk.clipboard.empty());
  EXPECT_EQ(w.state->status, "설정을 저장하지 못했습니다: config.json: 권한이 없습니다");
  EXPECT_TRUE(w.state->status_is_error);

  w.run(ui::action::StopShareLink{});
  w.frame();
  EXPECT_EQ(w.state->status, "설정을 저장하지 못했습니다: config.json: 권한이 없습니다");
  EXPECT_TRUE(w.state->status_is_error);
  EXPECT_FALSE(w.state->access_keys->contains(secret));  // revoked in this window all the same
  EXPECT_EQ(w.fake.file.share_secret, secret);
}

}  // namespace
}  // namespace ui_test
