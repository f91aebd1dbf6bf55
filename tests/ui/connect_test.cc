// The host list as the pages see it, and connecting to a computer.
#include <gmock/gmock.h>

#include "ui/actions.h"
#include "ui/cctv.h"
#include "ui/connect.h"
#include "ui/host_list.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<api::Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.name);
  return out;
}

struct SignedIn : Window {
  SignedIn() {
    fake.file = signed_in_config();
    start();
    (void)take_requests();
  }
};

TEST(HostList, VisibleHostsOrder) {
  SignedIn w;
  auto self_flag = host("X1", "self by flag");
  self_flag.is_self = true;
  w.state->hosts = {host("B", "b"),         host("Aoff", "A", false), host("a", "a"),
                    host("ab", "ab"),       host("SelfPeer", "self by id"), self_flag,
                    host("b2", "b")};
  EXPECT_THAT(names(ui::visible_hosts(*w.state)), ElementsAre("a", "ab", "b", "b", "A"));
  EXPECT_EQ(ui::visible_hosts(*w.state)[2].peer_id, "B");  // equal names keep their order
  // Bytes, not characters: Hangul sorts after Latin, and the list itself is never reordered.
  w.state->hosts = {host("k", "서버"), host("z", "Zeta")};
  EXPECT_THAT(names(ui::visible_hosts(*w.state)), ElementsAre("Zeta", "서버"));
  EXPECT_EQ(w.state->hosts[0].name, "서버");
}

TEST(HostList, FilterHosts) {
  const std::vector<api::Host> hosts = {host("1", "Render Server"), host("2", "집 데스크톱"), host("3", "laptop")};
  EXPECT_THAT(names(ui::filter_hosts(hosts, "")), ElementsAre("Render Server", "집 데스크톱", "laptop"));
  EXPECT_THAT(names(ui::filter_hosts(hosts, "der s")), ElementsAre("Render Server"));
  EXPECT_THAT(names(ui::filter_hosts(hosts, "데스크")), ElementsAre("집 데스크톱"));
  EXPECT_THAT(names(ui::filter_hosts(hosts, "Render")), ElementsAre());  // the search text must be lower-cased
}

TEST(HostList, RequestSendsNothingInDemo) {
  SignedIn w;
  ui::request_host_list(*w.state);
  auto lists = of_kind<api::request::ListHosts>(w.take_requests());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].peer_id, "SelfPeer");
  w.state->demo = true;
  ui::request_host_list(*w.state);
  EXPECT_TRUE(w.take_requests().empty());
}

TEST(Connect, RefusalsAndTheAttempt) {
  SignedIn w;
  auto self = host("S", "나");
  self.is_self = true;
  ui::connect_to_host(*w.state, self);
  EXPECT_EQ(w.state->status, "이 컴퓨터 자신에게는 접속할 수 없습니다");
  EXPECT_TRUE(w.state->status_is_error);
  EXPECT_EQ(w.state->status_expires_at, w.tk.fake_clock.now() + 10s);

  auto idle = host("I", "잠든 PC");
  idle.engine_up = false;
  w.state->last_host_refresh = w.tk.fake_clock.now();
  ui::connect_to_host(*w.state, idle);
  EXPECT_THAT(w.state->status, ::testing::StartsWith("'잠든 PC' 에 로그인한 사용자가 없어"));
  EXPECT_FALSE(w.state->last_host_refresh.has_value());  // the list is asked for at once
  EXPECT_TRUE(w.take_requests().empty());
  EXPECT_TRUE(w.fake.launches.empty());

  auto ready = host("R", "준비된 PC");  // no engine_up: counts as ready
  ui::connect_to_host(*w.state, ready);
  ASSERT_EQ(w.fake.launches.size(), 1u);
  const auto& launch = w.fake.launches[0];
  EXPECT_EQ(launch.node, "R");
  EXPECT_EQ(launch.secret, "");
  EXPECT_EQ(launch.viewer_name, "Ann#7");
  EXPECT_EQ(launch.session, "token-1");
  EXPECT_EQ(w.state->status, "'준비된 PC' 에 접속하는 중… (원격 해상도 그대로)");
  EXPECT_EQ(of_kind<api::request::RecordAttempt>(w.take_requests()).size(), 1u);
}

TEST(Connect, LinkSecretGoesAsAccessLinkIdOrSecretAndOwnerKeyWins) {
  struct Case {
    std::string link_secret;
    bool as_access_link_id;
  };
  const Case cases[] = {{std::string(27, 'a'), true},
                        {std::string(26, 'a'), false},
                        {"abcdefghijklm-opqrstuvwxyz0", false},
                        {std::string(28, 'Z'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_secret);
    SignedIn w;
    w.state->link_secret = c.link_secret;
    auto mine = host("M", "내 PC");
    mine.owner_key = "OWNERKEY";
    ui::connect_to_host(*w.state, mine);
    auto attempts = of_kind<api::request::RecordAttempt>(w.take_requests());
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].access_link_id, c.as_access_link_id ? c.link_secret : "");
    EXPECT_EQ(attempts[0].secret, c.as_access_link_id ? "" : c.link_secret);
    EXPECT_EQ(attempts[0].attempt_id.size(), 53u);
    ASSERT_EQ(w.fake.launches.size(), 1u);
    EXPECT_EQ(w.fake.launches[0].secret, "OWNERKEY");
    EXPECT_EQ(w.state->status, "'내 PC' 은(는) 내 컴퓨터라 접속 번호나 승인 없이 바로 연결합니다");
    EXPECT_FALSE(w.state->link_secret.has_value());  // used once
  }
  // Without an owner key the viewer gets no key once the attempt took the link's secret.
  SignedIn w;
  w.state->link_secret = "12345";
  ui::connect_to_host(*w.state, host("P", "남의 PC"));
  EXPECT_EQ(w.fake.launches.at(0).secret, "");
}

TEST(Connect, NextReceiveIsUsedOnceAndLaunchFailuresShow) {
  SignedIn w;
  viewer::ReceiveSettings custom{2, 1280, 720, true, true, false, true};
  w.state->next_receive = custom;
  ui::connect_to_peer(*w.state, "P1", "s", "one");
  ui::connect_to_peer(*w.state, "P2", "", "two");
  ASSERT_EQ(w.fake.launches.size(), 2u);
  EXPECT_EQ(w.fake.launches[0].receive.width, 1280u);
  EXPECT_EQ(w.fake.launches[1].receive.width, 1920u);
  EXPECT_EQ(w.state->status, "'two' 에 접속하는 중… (원격 해상도 그대로)");
  EXPECT_EQ(ui::display_settings_summary(custom, {0, 0}), "1280×720 · 가상 모니터 · 전체 화면");
  EXPECT_EQ(ui::display_settings_summary({1, 0, 0}, {10240, 4320}), "내 모니터 8192×4320");
  EXPECT_EQ(ui::display_settings_summary({1, 0, 0}, {0, 0}), "내 모니터 1920×1080");
  EXPECT_EQ(ui::display_settings_summary({2, 639, 480}, {0, 0}), "원격 해상도 그대로");

  w.fake.launch_fails = true;
  ui::connect_to_peer(*w.state, "P3", "", "three");
  EXPECT_EQ(w.state->status, "원격 보기 프로그램을 찾을 수 없습니다");
  EXPECT_TRUE(w.state->status_is_error);
}

// "… 에 접속하는 중…" says what is true: it stays while the viewer runs and goes when it ended (or
// never came); entering the demo takes any old line away.
TEST(Connect, ConnectingLineGoesWithItsViewer) {
  SignedIn w;
  ui::connect_to_peer(*w.state, "P-2", "", "two");
  const std::string connecting = "'two' 에 접속하는 중… (원격 해상도 그대로)";
  EXPECT_EQ(w.state->status, connecting);
  w.frame();
  EXPECT_TRUE(w.state->viewer_watch_on->load());  // the running viewers are watched meanwhile
  ui::apply_running_viewers(*w.state, {});
  EXPECT_EQ(w.state->status, connecting);  // not yet up
  ui::apply_running_viewers(*w.state, {"P2"});
  EXPECT_EQ(w.state->status, connecting);
  ui::apply_running_viewers(*w.state, {});
  EXPECT_EQ(w.state->status, "");

  ui::connect_to_peer(*w.state, "P3", "", "three");
  w.advance(std::chrono::seconds(21));
  ui::apply_running_viewers(*w.state, {});
  EXPECT_EQ(w.state->status, "");  // the viewer never came

  ui::connect_to_peer(*w.state, "P4", "", "four");
  ui::enter_demo(*w.state);
  EXPECT_EQ(w.state->status, "");
}

// The owner's own computer: "… 바로 연결합니다", then " · 제어 기록됨 …" when the attempt is recorded;
// the whole line still goes with its viewer.
TEST(Connect, OwnComputerLineGoesWithItsViewer) {
  SignedIn w;
  auto mine = host("M-1", "내 PC");
  mine.owner_key = "OWNERKEY";
  ui::connect_to_host(*w.state, mine);
  w.reply(api::reply::AttemptRecorded{"0123456789ab"});
  w.frame();
  EXPECT_EQ(w.state->status, "'내 PC' 은(는) 내 컴퓨터라 접속 번호나 승인 없이 바로 연결합니다 · 제어 기록됨 (시도 ID 01234567…)");
  ui::apply_running_viewers(*w.state, {"M1"});
  EXPECT_NE(w.state->status, "");
  ui::apply_running_viewers(*w.state, {});
  EXPECT_EQ(w.state->status, "");
}

TEST(Connect, SignedOutRequestWaitsForTheAccountReply) {
  Window w;
  w.start();
  w.state->connect_id = "  PeerA \t";
  w.state->connect_password = " pw ";
  ui::run_action(*w.state, ui::action::ConnectById{});
  w.state->connect_id = "PeerB";
  ui::run_action(*w.state, ui::action::ConnectById{});
  EXPECT_EQ(w.state->status, "로그인한 뒤 연결합니다");
  EXPECT_EQ(w.state->pending_connect, (ui::PendingConnect{"PeerB", " pw ", "PeerB"}));
  EXPECT_TRUE(w.fake.launches.empty());
  // Signing in: the Auth reply, then the account reply runs the waiting request once.
  w.state->login_email = "ann@example.com";
  w.reply(api::reply::Auth{{"tok", 7, "Ann"}});
  w.frame();
  EXPECT_TRUE(w.fake.launches.empty());
  w.reply(api::reply::Me{{7, "Ann", "ann@example.com", false, {}}});
  w.frame();
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].node, "PeerB");
  EXPECT_EQ(w.fake.launches[0].secret, " pw ");
  EXPECT_FALSE(w.state->pending_connect.has_value());
  w.reply(api::reply::Me{{7, "Ann", "ann@example.com", false, {}}});
  w.frame();
  EXPECT_EQ(w.fake.launches.size(), 1u);
}

TEST(Connect, TypedNodeIdIsTrimmedAndDemoStartsNothing) {
  SignedIn w;
  w.state->connect_id = " \tABC 123 \n";
  ui::run_action(*w.state, ui::action::ConnectById{});
  ASSERT_EQ(w.fake.launches.size(), 1u);
  EXPECT_EQ(w.fake.launches[0].node, "ABC 123");

  Window demo;
  ui::GuiOptions o;
  o.demo = true;
  demo.start(std::move(o));
  ui::connect_to_host(*demo.state, demo.state->hosts[0]);
  EXPECT_EQ(demo.state->status, "데모: '스튜디오 워크스테이션' 에 접속합니다");
  EXPECT_TRUE(demo.fake.launches.empty());
  EXPECT_TRUE(demo.take_requests().empty());
}

}  // namespace
}  // namespace ui_test
