#include "api/server_move.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/devserver/dev_server.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A check that runs inline on the announcing thread, with a fake clock and a captured log.
class ServerMoveTest : public ::testing::Test {
 protected:
  ServerMove make(std::function<ApiReply(ApiRequest)> call) {
    return ServerMove(ServerMove::Deps{
        &clock_, [this](std::string_view line) { log_.emplace_back(line); },
        [this, call = std::move(call)](ApiRequest r) {
          call_times_.push_back(
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
          return call(std::move(r));
        },
        [](std::function<void()> check) { check(); }});
  }
  static ApiReply me_with_id(std::uint32_t id) { return reply::Me{MeResponse{id, "n", "e", false, {}}}; }

  core::FakeClock clock_;
  std::vector<std::string> log_;
  std::vector<std::int64_t> call_times_;  // fake-clock milliseconds of each Me
  fakes::DevServer server_{{0, "", &clock_}};
};

TEST_F(ServerMoveTest, ConfirmedByTheNewServer) {
  auto account = server_.add_account("a@x", "pw1234", "A");
  auto move = make([](ApiRequest r) { return api_call(std::move(r)); });
  move.on_server_moved("http://old:1", server_.url() + "/", account.session_id, account.user_id);
  EXPECT_EQ(move.take_pending_server_url(), server_.url());
  EXPECT_EQ(move.take_pending_server_url(), std::nullopt);
  EXPECT_THAT(log_, ElementsAre("[server] 서버가 " + server_.url() + " 로 옮겼다고 합니다 · 새 서버를 확인합니다",
                                "[server] 새 서버 " + server_.url() + " 가 이 컴퓨터를 압니다 · 서버 주소를 바꿉니다"));
  auto me = server_.requests().back();
  EXPECT_EQ(me.target, "/me");
  EXPECT_EQ(me.header("Authorization"), "Bearer " + account.session_id);
}

TEST_F(ServerMoveTest, RefusedOnceTheSessionIsRejected) {
  auto move = make([](ApiRequest r) { return api_call(std::move(r)); });
  move.on_server_moved("http://old:1", server_.url(), "unknown-token", 0);
  EXPECT_EQ(move.take_pending_server_url(), std::nullopt);
  EXPECT_EQ(log_.back(), "[server] 새 서버 " + server_.url() +
                               " 로 옮기지 않습니다 (오류 [401] unauthorized. 로그아웃했다가 다시 로그인해 보세요.) · "
                               "지금 서버를 계속 씁니다");
  // Later announcements of it start nothing, even once the session would be accepted.
  auto account = server_.add_account("a@x", "pw1234", "A");
  move.on_server_moved("http://old:1", server_.url(), account.session_id, 0);
  EXPECT_EQ(call_times_.size(), 1u);
}

TEST_F(ServerMoveTest, RetriesAnUnreachableServerOnTheSchedule) {
  const std::string dead = fakes::closed_loopback_url();
  auto account = server_.add_account("a@x", "pw1234", "A");
  constexpr std::size_t kFailures = 250;
  auto move = make([&](ApiRequest r) {
    // The dead address comes to life after kFailures attempts.
    if (call_times_.size() > kFailures) std::get<request::Me>(r).server = server_.url();
    return api_call(std::move(r));
  });
  move.on_server_moved("http://old:1", dead, account.session_id, account.user_id);
  EXPECT_EQ(move.take_pending_server_url(), dead);
  ASSERT_EQ(call_times_.size(), kFailures + 1);

  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < call_times_.size(); ++i) gaps.push_back(call_times_[i] - call_times_[i - 1]);
  EXPECT_THAT(std::vector<std::int64_t>(gaps.begin(), gaps.begin() + 5), ElementsAre(5000, 6000, 7000, 8000, 9000));
  // A delay grows while its failure is seen within 15 minutes, then stays at 10 s.
  std::size_t late = 0;
  while (call_times_[late] - call_times_[0] <= 900'000) ++late;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gaps[i], i < late ? 5000 + 1000 * static_cast<std::int64_t>(i) : 10'000);
  }

  // Every failure of the first 15 minutes is logged, later only every 60th.
  std::vector<std::string> failures;
  for (const auto& line : log_)
    if (line.find("확인 실패") != std::string::npos) failures.push_back(line);
  EXPECT_EQ(failures.front(), "[server] 새 서버 " + dead +
                                  " 확인 실패 (오류 [-800] 서버에 연결할 수 없습니다 (Connection Failed). "
                                  "인터넷(네트워크) 연결을 확인하세요.) · 지금 서버를 쓰면서 5초 뒤 다시 (1번째)");
  ASSERT_EQ(failures.size(), late + (kFailures / 60 - late / 60));
  EXPECT_THAT(failures[late - 1], HasSubstr("초 뒤 다시 (" + std::to_string(late) + "번째)"));
  EXPECT_THAT(failures[late], HasSubstr("10초 뒤 다시 (" + std::to_string((late / 60 + 1) * 60) + "번째)"));
}

TEST_F(ServerMoveTest, WhatStartsNoCheck) {
  auto move = make([](ApiRequest) { return me_with_id(7); });
  const char* same[] = {"", "   ", "HTTP://Srv:1/", "http://srv:1//", "ftp://srv:2", "http://srv:2/path"};
  for (const char* announced : same) move.on_server_moved("http://srv:1", announced, "T", 7);
  // From https, plain http is never followed; https is.
  move.on_server_moved("https://srv:1", "http://srv:2", "T", 7);
  EXPECT_TRUE(call_times_.empty());
  move.on_server_moved(" HTTPS://srv:1", "https://srv:2", "T", 7);
  EXPECT_EQ(move.take_pending_server_url(), "https://srv:2");
}

TEST_F(ServerMoveTest, OneCheckAtATimeAndTheLatestConfirmationWins) {
  ServerMove* self = nullptr;
  int nested = 0;
  auto move = make([&](ApiRequest r) {
    // An announcement that arrives while this check runs is dropped.
    if (nested++ == 0) self->on_server_moved("http://srv:1", "http://srv:3", "T", 7);
    (void)r;
    return me_with_id(7);
  });
  self = &move;
  move.on_server_moved("http://srv:1", "http://srv:2", "T", 7);
  EXPECT_EQ(call_times_.size(), 1u);
  move.on_server_moved("http://srv:1", "http://srv:3", "T", 7);
  EXPECT_EQ(call_times_.size(), 2u);
  EXPECT_EQ(move.take_pending_server_url(), "http://srv:3");
}

TEST_F(ServerMoveTest, AnotherAccountIsRefused) {
  auto move = make([](ApiRequest) { return me_with_id(8); });
  move.on_server_moved("http://srv:1", "http://srv:2", "T", 7);
  EXPECT_EQ(move.take_pending_server_url(), std::nullopt);
  EXPECT_EQ(log_.back(),
            "[server] 새 서버 http://srv:2 로 옮기지 않습니다 (다른 계정으로 답했습니다 (8)) · 지금 서버를 계속 씁니다");
  move.on_server_moved("http://srv:1", "http://srv:2", "T", 7);
  EXPECT_EQ(call_times_.size(), 1u);
  // With no known account id any answer confirms.
  move.on_server_moved("http://srv:1", "http://srv:4", "T", 0);
  EXPECT_EQ(move.take_pending_server_url(), "http://srv:4");
}

}  // namespace
}  // namespace api
