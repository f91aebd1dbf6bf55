// Server replies and update outcomes in the window: back-off, list interval, expired sessions, the
// changelog, notices and the update line.
#include <gmock/gmock.h>

#include "ui/server_replies.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::HasSubstr;
namespace r = api::reply;

struct SignedIn : Window {
  SignedIn() {
    fake.file = signed_in_config();
    start();
    (void)take_requests();
  }
  void handle(api::ApiReply reply) { ui::handle_api_reply(*state, std::move(reply)); }
};

r::Error background_error() { return r::Error{"서버 오류", false, api::RequestClass::Background}; }

TEST(ServerReplies, BackgroundFailuresBackOffAndASuccessClearsThem) {
  SignedIn w;
  const std::pair<int, int> ranges[] = {{30, 60}, {60, 120}, {120, 240}};
  for (const auto& [low, high] : ranges) {
    w.handle(background_error());
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*w.state->backoff_until - w.tk.fake_clock.now());
    EXPECT_GE(delay.count(), low * 1000);
    EXPECT_LE(delay.count(), high * 1000);
    EXPECT_EQ(w.state->status, "서버 오류 · " + std::to_string(delay.count() / 1000) + "초 뒤 다시 시도");
    EXPECT_TRUE(w.state->status_is_error);
  }
  EXPECT_EQ(w.state->failures, 3u);
  w.handle(r::Me{{7, "Ann", "", false, {}}});
  EXPECT_EQ(w.state->failures, 0u);
  EXPECT_FALSE(w.state->backoff_until.has_value());
  EXPECT_EQ(w.state->status, "");
}

TEST(ServerReplies, SuccessWithoutFailuresKeepsTheUsersMessage) {
  SignedIn w;
  w.handle(r::HostRemoved{"gone"});
  EXPECT_EQ(w.state->status, "목록에서 제거했습니다");
  w.handle(r::Hosts{{}});
  w.handle(r::Heartbeat{"", false});
  EXPECT_EQ(w.state->status, "목록에서 제거했습니다");
}

TEST(ServerReplies, ListFailuresStretchTheInterval) {
  SignedIn w;
  const std::uint64_t expected[] = {30'000, 45'000, 60'000, 60'000};
  for (auto ms : expected) {
    w.handle(r::Error{"연결 실패", false, api::RequestClass::HostList});
    EXPECT_EQ(w.state->host_refresh_ms, ms);
    EXPECT_EQ(w.state->status, "연결 실패 · 목록은 " + std::to_string(ms / 1000) + "초 뒤 다시");
  }
  EXPECT_FALSE(w.state->backoff_until.has_value());
  w.handle(r::Hosts{{}});
  EXPECT_EQ(w.state->host_refresh_ms, 20'000u);
}

TEST(ServerReplies, ExpiredSessionSignsOutWhateverTheClass) {
  for (auto cls : {api::RequestClass::UserAction, api::RequestClass::HostList, api::RequestClass::Background}) {
    SCOPED_TRACE(static_cast<int>(cls));
    SignedIn w;
    w.handle(r::Error{"다시 로그인해 주세요", true, cls});
    EXPECT_FALSE(w.state->signed_in);
    EXPECT_EQ(w.state->login_error, "다시 로그인해 주세요");
    EXPECT_EQ(w.fake.file.session_id, "");
    EXPECT_EQ(w.state->failures, 0u);
  }
  // Signed out, any error goes to the sign-in page.
  Window out;
  out.start();
  ui::handle_api_reply(*out.state, r::Error{"틀린 비밀번호", false, api::RequestClass::UserAction});
  EXPECT_EQ(out.state->login_error, "틀린 비밀번호");
  EXPECT_EQ(out.state->status, "");
}

TEST(ServerReplies, Changelog) {
  struct Case {
    std::int32_t stored, ver;
    std::string blurb;
    bool shown;
    std::int32_t recorded;
  };
  const Case cases[] = {{0, 10, "새 기능", false, 10}, {0, 7, "x", false, 7},   {9, 10, "새 기능", true, 10},
                        {9, 10, "  \n", false, 10},    {10, 10, "x", false, 10}, {11, 10, "x", false, 11},
                        {9, 11, "x", false, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.ver));
    SignedIn w;
    w.state->config.app_changelog_ver = c.stored;
    w.fake.file.app_changelog_ver = c.stored;
    w.handle(r::Changelog{api::Changelog{c.ver, "2026-11-09", c.blurb}});
    EXPECT_EQ(w.state->whats_new.has_value(), c.shown);
    EXPECT_EQ(w.fake.file.app_changelog_ver, c.recorded);
  }
  SignedIn none;
  none.handle(r::Changelog{std::nullopt});
  EXPECT_FALSE(none.state->whats_new.has_value());
}

TEST(ServerReplies, FirstAccountReplyAsksForTheChangelogOnceAndStartsHosting) {
  SignedIn w;
  w.handle(r::Me{{7, "Ann B", "", true, {}}});
  w.handle(r::Me{{7, "Ann B", "", true, {}}});
  auto requests = w.take_requests();
  EXPECT_EQ(of_kind<api::request::FetchChangelog>(requests).size(), 1u);
  EXPECT_EQ(w.fake.file.user_name, "Ann B");
  EXPECT_TRUE(w.fake.file.is_admin);
  EXPECT_EQ(w.fake.networks.size(), 1u);
}

TEST(ServerReplies, HeartbeatAndDowntime) {
  SignedIn w;
  w.state->last_host_refresh = w.tk.fake_clock.now();
  w.handle(r::Heartbeat{"", true});
  EXPECT_EQ(w.state->update_line, "관리자가 업데이트를 요청했습니다.");
  ASSERT_EQ(w.state->queued_actions.size(), 1u);
  EXPECT_FALSE(w.state->last_host_refresh.has_value());
  EXPECT_EQ(w.state->hosting_line, "온라인에 등록됨 · 30초마다 갱신 · 접속 받을 준비 완료");
  // While an update is ready or running, update_now does nothing more.
  w.state->queued_actions.clear();
  w.state->update_busy = true;
  w.state->last_host_refresh = w.tk.fake_clock.now();
  w.handle(r::Heartbeat{"", true});
  EXPECT_TRUE(w.state->queued_actions.empty());
  EXPECT_TRUE(w.state->last_host_refresh.has_value());  // only the first heartbeat refreshes the list

  api::Downtime notice;
  notice.display = true;
  notice.title = "점검";
  notice.message = "곧 점검합니다";
  notice.type = "error";
  notice.link_title = "자세히";
  notice.link_url = "https://status.example/";
  w.handle(r::Downtime{notice});
  ASSERT_TRUE(w.state->downtime_notice.has_value());
  EXPECT_EQ(w.state->downtime_notice->level, 2);
  w.handle(r::Downtime{r::DowntimeFailed{}});
  EXPECT_TRUE(w.state->downtime_notice.has_value());
  w.handle(r::Downtime{r::DowntimeNotFound{}});
  EXPECT_FALSE(w.state->downtime_notice.has_value());
}

TEST(ServerReplies, AttemptRecordedAndHostLists) {
  SignedIn w;
  w.state->status = "'A' 에 접속하는 중…";
  w.handle(r::AttemptRecorded{"abc"});
  EXPECT_EQ(w.state->status, "'A' 에 접속하는 중… · 제어 기록됨 (시도 ID abc…)");
  w.handle(r::AttemptRecorded{"0123456789ab"});
  EXPECT_THAT(w.state->status, ::testing::EndsWith(" · 제어 기록됨 (시도 ID 01234567…)"));

  w.handle(r::Hosts{{host("a", "A"), host("b", "B"), host("a", "A2")}});
  w.handle(r::NameUpdated{"a", "새 이름"});
  EXPECT_EQ(w.state->hosts[0].name, "새 이름");
  EXPECT_EQ(w.state->hosts[2].name, "새 이름");
  w.handle(r::HostRemoved{"a"});
  ASSERT_EQ(w.state->hosts.size(), 1u);
  EXPECT_EQ(w.state->hosts[0].peer_id, "b");
}

TEST(ServerReplies, UpdateOutcomes) {
  SignedIn w;
  auto& s = *w.state;
  s.update_busy = true;
  ui::handle_update_outcome(s, ui::outcome::Available{"0.3.11"});
  EXPECT_FALSE(s.update_busy);
  EXPECT_EQ(s.update_available, "0.3.11");
  ui::handle_update_outcome(s, ui::outcome::Failed{{-1206, "서버에 닿지 않습니다"}});
  EXPECT_EQ(s.update_line, "오류 [-1206] 서버에 닿지 않습니다");
  ui::handle_update_outcome(s, ui::outcome::Ready{"0.3.11"});
  EXPECT_EQ(s.update_ready, "0.3.11");
  EXPECT_FALSE(s.update_available.has_value());
  const std::string ready_line = s.update_line;
  ui::handle_update_outcome(s, ui::outcome::Available{"0.3.12"});
  ui::handle_update_outcome(s, ui::outcome::UpToDate{});
  ui::handle_update_outcome(s, ui::outcome::ServerDown{"up.example"});
  EXPECT_EQ(s.update_line, ready_line);
  ui::handle_update_outcome(s, ui::outcome::Failed{{3, "경고문"}});
  EXPECT_THAT(s.update_line, HasSubstr("경고 [3]"));
}

}  // namespace
}  // namespace ui_test
