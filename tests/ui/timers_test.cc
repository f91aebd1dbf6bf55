// The timers of the frame loop: host list, heartbeat, back-off pause, node-service watch,
// program-file check, hand-over, clean-run mark and notices.
#include <gmock/gmock.h>

#include "host/host_network.h"
#include "ui/timers.h"
#include "window_fixture.h"

namespace ui_test {
namespace {

using ::testing::ElementsAre;

struct SignedIn : Window {
  SignedIn() {
    // The flag is process-wide: a test before this one may have left it set.
    host::service_owns_screen().store(false);
    fake.file = signed_in_config();
    start();
  }
  // The kinds of the requests since the last call, in order.
  std::vector<std::size_t> kinds() {
    std::vector<std::size_t> out;
    for (const auto& r : take_requests()) out.push_back(r.index());
    return out;
  }
};

constexpr std::size_t kListHosts = 2, kMe = 3, kHeartbeat = 4, kFetchDowntime = 11;

TEST(Timers, FirstFrameThenPeriods) {
  SignedIn w;
  EXPECT_THAT(w.kinds(), ElementsAre(kMe));  // from the start
  w.frame();
  // List, heartbeat (at once, with the first diagnostics) and the notice.
  EXPECT_THAT(w.kinds(), ElementsAre(kListHosts, kHeartbeat, kFetchDowntime));
  EXPECT_THAT(w.fake.started, ::testing::Contains("diagnostics"));
  w.advance(19s);
  w.frame();
  EXPECT_TRUE(w.kinds().empty());
  w.advance(1s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kListHosts));
  w.advance(10s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kHeartbeat));
  w.advance(570s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kListHosts, kHeartbeat, kFetchDowntime));
  // The account refresh comes 30 to 40 minutes after the start, once.
  int me = 0;
  for (int minute = 11; minute <= 40; ++minute) {
    w.advance(std::chrono::minutes(1));
    w.frame();
    for (auto k : w.kinds()) me += k == kMe;
    if (minute < 30) {
      EXPECT_EQ(me, 0) << minute;
    }
  }
  EXPECT_EQ(me, 1);
}

TEST(Timers, HeartbeatCarriesTheDiagnosticsAndDropsEngineUpWhenTheServiceServes) {
  SignedIn w;
  w.fake.service_serves_screen = true;
  w.frame();
  auto beats = of_kind<api::request::Heartbeat>(w.take_requests());
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].body.diag, "diag report");
  EXPECT_FALSE(beats[0].body.engine_up.has_value());
  w.fake.service_serves_screen = false;
  w.state->last_heartbeat.reset();
  w.frame();
  beats = of_kind<api::request::Heartbeat>(w.take_requests());
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].body.engine_up, true);
  EXPECT_EQ(std::count(w.fake.started.begin(), w.fake.started.end(), "diagnostics"), 1);
}

TEST(Timers, BackoffPausesAllButTheListAndTheProgramCheck) {
  SignedIn w;
  w.frame();
  (void)w.take_requests();
  w.state->backoff_until = w.tk.fake_clock.now() + 300s;
  w.state->next_me_at = w.tk.fake_clock.now();
  w.state->last_heartbeat.reset();
  w.state->service_checked_at.reset();
  w.fake.service_serves_screen = true;
  w.fake.exe_replaced = true;
  w.advance(20s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kListHosts));
  EXPECT_FALSE(host::service_owns_screen().load());
  EXPECT_EQ(w.state->update_ready, "새 버전");
  w.advance(300s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kListHosts, kMe, kHeartbeat));
  EXPECT_TRUE(host::service_owns_screen().load());
  // The service stops: cleared within 5 s, logged once.
  w.fake.service_serves_screen = false;
  for (int i = 0; i < 3; ++i) {
    w.advance(5s);
    w.frame();
  }
  EXPECT_FALSE(host::service_owns_screen().load());
  EXPECT_EQ(std::count(w.fake.log.begin(), w.fake.log.end(),
                       "[host] 노드 서비스가 응답하지 않아 이 창이 다시 화면을 보냅니다"),
            1);
}

TEST(Timers, ProgramCheckWritesItsLineOnce) {
  SignedIn w;
  w.fake.exe_replaced = true;
  w.frame();
  EXPECT_FALSE(w.state->update_ready.has_value());  // 5 s after the start
  w.advance(5s);
  w.frame();
  EXPECT_EQ(w.state->update_line, "이 컴퓨터의 Quillmere가 새 버전으로 바뀌었습니다. 다시 시작하면 적용됩니다.");
  w.state->update_line = "다른 줄";
  w.advance(5s);
  w.frame();
  EXPECT_EQ(w.state->update_line, "다른 줄");
}

TEST(Timers, HandOverEveryFiveSecondsWithTrayWhenHidden) {
  Window w;
  w.start();
  w.frame();
  EXPECT_TRUE(w.fake.programs.empty());  // no UI program
  w.fake.ui_program = "/opt/q/quillmere_ui.exe";
  w.tk.window = ui::WindowState{true, false, false};  // visible, not in front
  w.advance(4s);
  w.frame();
  EXPECT_TRUE(w.fake.programs.empty());
  w.advance(1s);
  w.frame();
  ASSERT_EQ(w.fake.programs.size(), 1u);
  EXPECT_THAT(w.fake.programs[0].first, ElementsAre("--tray"));
  EXPECT_EQ(w.fake.programs[0].second.at("QUILLMERE_RELAUNCH"), "1");
  EXPECT_THAT(w.tk.commands, ElementsAre(ui::ViewportCommand::Close));
  EXPECT_THAT(w.fake.log, ::testing::Contains("[update] Flutter 앱으로 넘깁니다: /opt/q/quillmere_ui.exe"));

  // In front and visible, or the window's handle unknown: no "--tray".
  for (std::optional<ui::WindowState> state : {std::optional<ui::WindowState>(ui::WindowState{}),
                                               std::optional<ui::WindowState>()}) {
    Window v;
    v.fake.ui_program = "/opt/q/quillmere_ui.exe";
    v.tk.window = state;
    v.start();
    v.frame();
    ASSERT_EQ(v.fake.programs.size(), 1u);
    EXPECT_TRUE(v.fake.programs[0].first.empty());
  }
}

TEST(Timers, CleanRunMarkAndNoticesByMode) {
  SignedIn w;
  w.state->signed_in = false;  // the sign-in page: notices still come
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kMe, kFetchDowntime));
  w.advance(59s);
  w.frame();
  EXPECT_EQ(w.fake.clean_marks, 0);
  w.advance(1s);
  w.frame();
  w.advance(60s);
  w.frame();
  EXPECT_EQ(w.fake.clean_marks, 1);
  w.advance(480s);
  w.frame();
  EXPECT_THAT(w.kinds(), ElementsAre(kFetchDowntime));
  ui::app_on_exit(*w.state);
  EXPECT_EQ(w.fake.clean_marks, 2);

  Window demo;
  ui::GuiOptions o;
  o.demo = true;
  demo.start(std::move(o));
  for (int i = 0; i < 3; ++i) {
    demo.frame();
    demo.advance(700s);
  }
  ui::app_on_exit(*demo.state);
  EXPECT_EQ(demo.fake.clean_marks, 0);
  EXPECT_TRUE(demo.take_requests().empty());
  EXPECT_EQ(demo.fake.writes, 0);
}

}  // namespace
}  // namespace ui_test
