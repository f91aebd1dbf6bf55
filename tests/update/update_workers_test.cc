// The automatic workers' series of checks and waits with an injected clock, draws and settings,
// the manual worker, and the node service's lines for each outcome.
#include <gtest/gtest.h>

#include <deque>

#include "update/update_workers.h"

namespace {

using update::UpdateError;
using update::UpdateOutcome;
using update::UpdateResult;
using Ms = std::chrono::milliseconds;

// Records every sleep and returns at once.
class RecordingClock : public core::FakeClock {
 public:
  void sleep_for(Duration d) override {
    sleeps.push_back(std::chrono::duration_cast<Ms>(d));
    FakeClock::sleep_for(d);
  }
  std::vector<Ms> sleeps;
};

struct Script {
  std::deque<UpdateResult<std::string>> installs;                   // check_and_update's results in turn
  std::deque<UpdateResult<std::optional<std::string>>> checks;      // query_update's results in turn
  settings::Config config;
  int syncs = 0;
  update::UpdateRoutes routes;
  RecordingClock clock;

  update::WorkerPlaces places() {
    routes = update::UpdateRoutes{};
    routes.machine_wide_mode = [] { return false; };
    routes.self_update = [this](std::string_view, std::string_view, std::string_view) {
      auto r = installs.front();
      installs.pop_front();
      return r;
    };
    routes.query_available_update = [this](std::string_view, std::string_view, std::string_view) {
      auto r = checks.front();
      checks.pop_front();
      return r;
    };
    update::WorkerPlaces p;
    p.clock = &clock;
    p.random_between = [](std::uint64_t lo, std::uint64_t) { return lo; };
    p.load_config = [this] { return config; };
    p.routes = &routes;
    p.sync_uninstall_version = [this] { ++syncs; };
    return p;
  }
};

std::vector<UpdateOutcome> drain(core::Receiver<UpdateOutcome>& rx) {
  std::vector<UpdateOutcome> out;
  while (auto o = rx.try_recv()) out.push_back(std::move(*o));
  return out;
}

const UpdateError kDown{-1206, "Connection Failed"};
const UpdateError kStatus{-1200, "HTTP 500"};

TEST(UiUpdateWorker, HourlyOnReleaseThenEndsAfterAnInstall) {
  Script s;
  s.config.server_url = "https://srv.example/";
  s.installs = {UpdateError{-1205, "최신 버전입니다"}, UpdateError{-1205, "최신 버전입니다"}, std::string("0.3.11")};
  auto [tx, rx] = core::channel<UpdateOutcome>();
  int wakes = 0;
  auto places = s.places();
  places.random_between = [](std::uint64_t lo, std::uint64_t hi) { return hi + 0 * lo; };
  update::ui_update_worker(tx, [&] { ++wakes; }, places);
  EXPECT_EQ(s.clock.sleeps, (std::vector<Ms>{Ms(30'000), Ms(3'600'000), Ms(3'600'000)}));
  EXPECT_EQ(drain(rx), (std::vector<UpdateOutcome>{update::UpToDate{}, update::UpToDate{}, update::Ready{"0.3.11"}}));
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(s.syncs, 2);
}

TEST(UiUpdateWorker, ServerDownShortensTheWaitAndFailedKeepsTheCount) {
  struct Case {
    const char* channel;
    std::vector<UpdateResult<std::string>> installs;
    std::vector<Ms> sleeps;  // after the first delay
  } cases[] = {
      {"release",
       {kDown, kDown, kDown, kDown, kDown, kDown, UpdateError{-1205, ""}, std::string("v")},
       {Ms(30'000), Ms(60'000), Ms(120'000), Ms(240'000), Ms(300'000), Ms(300'000), Ms(3'600'000)}},
      // A Failed pass between two down passes keeps the count; the second waits the next step.
      {"release", {kDown, UpdateError{-1204, "x"}, kDown, std::string("v")}, {Ms(30'000), Ms(3'600'000), Ms(60'000)}},
      // Any other channel: 30 s always (the back-off never goes below).
      {"beta", {UpdateError{-1205, ""}, kDown, kDown, std::string("v")}, {Ms(30'000), Ms(30'000), Ms(30'000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sleeps.size()) + " " + c.channel);
    Script s;
    s.config.update_channel = c.channel;
    s.config.server_url = " https://srv.example/";
    // The beta channel's failures are not retried on "release" for -1206 and -1205.
    for (const auto& r : c.installs) s.installs.push_back(r);
    auto [tx, rx] = core::channel<UpdateOutcome>();
    update::ui_update_worker(tx, nullptr, s.places());
    std::vector<Ms> expected{Ms(15'000)};
    expected.insert(expected.end(), c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(s.clock.sleeps, expected);
    auto outcomes = drain(rx);
    EXPECT_EQ(outcomes.front(), c.installs.front().ok() ? UpdateOutcome(update::Ready{"v"})
                                : c.installs.front().error().code == -1206 ? UpdateOutcome(update::ServerDown{"srv.example"})
                                                                          : UpdateOutcome(update::UpToDate{}));
  }
}

TEST(UiUpdateWorker, AutomaticInstallOffOnlyReportsAvailable) {
  Script s;
  s.config.auto_update = false;
  s.checks = {std::optional<std::string>("0.3.11"), std::optional<std::string>(), kStatus, std::optional<std::string>("0.3.11")};
  s.config.update_channel = "release";
  auto [tx, rx] = core::channel<UpdateOutcome>();
  // The worker never ends without an install: stop it by running out of script.
  auto places = s.places();
  int passes = 0;
  places.load_config = [&] {
    if (++passes > 4) throw std::runtime_error("done");
    return s.config;
  };
  EXPECT_THROW(update::ui_update_worker(tx, nullptr, places), std::runtime_error);
  EXPECT_EQ(drain(rx), (std::vector<UpdateOutcome>{update::Available{"0.3.11"}, update::UpToDate{},
                                                    update::Failed{kStatus}, update::Available{"0.3.11"}}));
  EXPECT_EQ(s.syncs, 1);
  EXPECT_TRUE(s.installs.empty());
}

TEST(ManualUpdateWorker, OneOutcomePerPress) {
  Script s;
  s.installs = {UpdateError{-1205, "최신 버전입니다"}, UpdateError{-1206, "x"}};
  s.checks = {std::optional<std::string>("2.0")};
  auto places = s.places();
  auto [tx, rx] = core::channel<UpdateOutcome>();
  update::manual_update_worker(tx, true, "http://h/", "release", "", s.routes);
  update::manual_update_worker(tx, true, "http://h/", "release", "", s.routes);
  update::manual_update_worker(tx, false, "http://h/", "release", "", s.routes);
  EXPECT_EQ(drain(rx), (std::vector<UpdateOutcome>{update::UpToDate{}, update::ServerDown{"h"}, update::Available{"2.0"}}));
  EXPECT_EQ(s.syncs, 0);
  EXPECT_TRUE(s.clock.sleeps.empty());
}

TEST(UpdateOutcomeLog, Lines) {
  struct Case {
    UpdateOutcome outcome;
    std::optional<std::string> line;
  } cases[] = {
      {update::Ready{"0.3.11"}, "[update] 새 버전 0.3.11 설치됨 · 다시 시작합니다"},
      {update::Available{"0.3.11"}, "[update] 새 버전 0.3.11 이 있습니다 (수동 모드)"},
      {update::UpToDate{}, std::nullopt},
      {update::Failed{UpdateError{-1204, "받은 파일의 SHA-256이 맞지 않아 버렸습니다"}},
       "[update] 오류 [-1204] 받은 파일의 SHA-256이 맞지 않아 버렸습니다"},
      {update::ServerDown{"srv.example:8443"}, "[update] 업데이트 서버(srv.example:8443)가 응답하지 않습니다 · 곧 다시 확인합니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::update_outcome_line(c.outcome), c.line);
}

}  // namespace
