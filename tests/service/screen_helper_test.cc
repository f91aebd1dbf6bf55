#include <gtest/gtest.h>

#include "service/screen_helper.h"

namespace {

using Lines = std::vector<std::string>;

struct HelperRig {
  core::FakeClock clock;
  settings::Config config;
  bool machine_wide = true;
  bool service_enabled = true;
  bool local_system = true;
  std::uint32_t shown = 1;
  std::optional<std::uint32_t> own = 1u;
  std::optional<service::SessionUser> user;
  Lines log;
  int networks = 0, alive_writes = 0, watches = 0;
  std::shared_ptr<host::SharedAccessKeys> keys;
  std::shared_ptr<host::HostingFlag> flag;
  std::function<void(HelperRig&, int pass)> each_pass = [](HelperRig&, int) {};
  int passes = 0;

  HelperRig() {
    config.session_id = "token";
    config.host_enabled = true;
    config.owner_key = "owner";
  }
  service::HelperDeps deps() {
    service::HelperDeps d;
    d.clock = &clock;
    d.log = [this](const std::string& line) { log.push_back(line); };
    d.machine_wide_mode = [this] { return machine_wide; };
    d.node_service_enabled = [this] { return service_enabled; };
    d.is_local_system = [this] { return local_system; };
    d.is_remote_session = [] { return false; };
    d.spawn_exe_watch = [this] { ++watches; };
    // Each pass loads the settings once: the hook lets a test change the world between passes.
    d.load_config = [this] {
      each_pass(*this, passes++);
      return config;
    };
    d.active_session_user = [this] { return user; };
    d.active_user_session = [this] { return shown; };
    d.own_session = [this] { return own; };
    d.start_network = [this](const settings::Config&, std::shared_ptr<host::SharedAccessKeys> k,
                             std::shared_ptr<host::HostingFlag> f) {
      ++networks;
      keys = k;
      flag = f;
      return nullptr;
    };
    d.write_alive = [this] { ++alive_writes; };
    return d;
  }
};

const std::string kStart = "[host-session] 시작 (사용자 세션에서 화면 제공, 포트 21190)";
const std::string kTookScreen =
    "[host-session] 세션 1 이(가) 더 이상 보여 줄 화면이 아니어서 화면 도우미를 끝냅니다 (그 세션의 도우미가 이어받음)";

TEST(ScreenHelper, NotLocalSystemWithUnattendedAccessEndsAtOnce) {
  HelperRig rig;
  rig.local_system = false;
  EXPECT_EQ(service::host_session_main(rig.deps()), 0u);
  EXPECT_EQ(rig.log, (Lines{kStart,
                            "[host-session] 사용자 권한으로 실행되어 UAC 화면을 다룰 수 없습니다 · 노드 서비스가 시스템 "
                            "권한으로 다시 띄웁니다"}));
  EXPECT_EQ(rig.alive_writes + rig.watches + rig.networks, 0);
}

// Started by the node service a moment before it was stopped and deleted, a helper may come up once
// unattended access is off: it must not serve.
TEST(ScreenHelper, AHelperThatComesUpAfterUnattendedAccessWentOffEndsAtOnce) {
  HelperRig rig;
  rig.machine_wide = false;
  rig.service_enabled = false;
  rig.each_pass = [](HelperRig& r, int) { r.shown = 7; };  // a helper that did loop would end on a mismatch
  EXPECT_EQ(service::host_session_main(rig.deps()), 0u);
  EXPECT_EQ(rig.log, (Lines{kStart, "[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다"}));
  EXPECT_EQ(rig.alive_writes + rig.watches + rig.networks + rig.passes, 0);
}

TEST(ScreenHelper, ServesThenEndsOnTheThirdMismatchedPass) {
  HelperRig rig;
  rig.each_pass = [](HelperRig& r, int pass) {
    if (pass == 4) r.shown = 2;
    if (pass == 5) {
      EXPECT_FALSE(r.flag->load());  // the first mismatched pass cleared it
    }
  };
  EXPECT_EQ(service::host_session_main(rig.deps()), 0u);
  EXPECT_EQ(rig.networks, 1);
  EXPECT_EQ(rig.watches, 1);
  EXPECT_EQ(rig.alive_writes, 3);
  EXPECT_EQ(rig.log, (Lines{kStart, "[host-session] 엔진 호스트 시작됨", kTookScreen}));
  EXPECT_EQ(rig.passes, 7);  // start + 3 serving + 3 mismatched
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(3 * 5));
}

TEST(ScreenHelper, AMismatchThatFlipsBackClearsTheTimer) {
  HelperRig rig;
  rig.each_pass = [](HelperRig& r, int pass) {
    r.shown = (pass == 2 || pass == 3 || pass == 5 || pass == 6) ? 2 : 1;
    if (pass == 8) r.machine_wide = false;  // ends the helper on the next pass
  };
  service::host_session_main(rig.deps());
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), kTookScreen), 0);
  EXPECT_EQ(rig.log.back(), "[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다");
}

// The data folder may still say unattended access is on (its files are not the service's word):
// the service going away or being disabled ends the helper on the next pass.
// That holds whatever the mode was at the helper's start.
TEST(ScreenHelper, TheNodeServiceGoingAwayEndsTheHelperWhateverTheFilesSay) {
  for (const bool machine_wide : {true, false}) {
    SCOPED_TRACE(machine_wide ? "machine-wide at start" : "per-user at start");
    HelperRig rig;
    rig.machine_wide = machine_wide;
    rig.each_pass = [](HelperRig& r, int pass) {
      if (pass == 3) r.service_enabled = false;
    };
    service::host_session_main(rig.deps());
    EXPECT_EQ(rig.log.back(), "[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다");
    EXPECT_EQ(rig.passes, 4);  // the pass after the service went loads no settings
  }
}

TEST(ScreenHelper, SwitchedOffCheckArmedOnlyWhenOnAtStartAndSignedOutWritesNoAliveFile) {
  HelperRig rig;
  rig.machine_wide = false;
  rig.config.session_id.clear();
  rig.own.reset();  // unknown own session: never a mismatch
  rig.each_pass = [](HelperRig& r, int pass) {
    r.shown = 7;
    if (pass == 2) r.machine_wide = true;
    if (pass == 3) r.config.share_secret = "shared";
    if (pass == 5) r.machine_wide = false;
    if (pass == 6) r.config.session_id = "back";
    if (pass == 7) {
      EXPECT_EQ(r.keys->copy(), (std::vector<std::string>{"owner", "shared"}));
      r.own = 1u;  // the own session is read once, at start: this changes nothing
    }
    if (pass == 9) r.config.host_enabled = false;
  };
  auto deps = rig.deps();
  // Passes driven one by one: started without unattended access, the helper never ends by itself.
  service::HelperState state;
  state.keys = std::make_shared<host::SharedAccessKeys>();
  state.hosting = std::make_shared<host::HostingFlag>(false);
  state.own_session = std::nullopt;
  state.unattended_at_start = false;
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(service::screen_helper_pass(state, deps));
  EXPECT_EQ(rig.networks, 1);
  EXPECT_EQ(rig.alive_writes, 3);  // passes 6, 7, 8
  EXPECT_FALSE(state.hosting->load());
}

}  // namespace
