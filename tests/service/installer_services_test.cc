#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "service_env.h"
#include "support/scm_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using test_support::ScopedEnv;

TEST(InstallerServices, InstalledProgramPath) {
  ScopedEnv set("ProgramFiles", std::string("/opt/pf"));
  EXPECT_EQ(service::installed_exe_path().value(), fs::path("/opt/pf/Quillmere/quillmere.exe"));
  ScopedEnv unset("ProgramFiles", std::string());  // set but empty: no folder, as on Windows
  EXPECT_FALSE(service::installed_exe_path().has_value());
}

class ServiceTransition : public ::testing::Test {
 protected:
  scm::ServiceHandle register_service(const std::string& options, std::uint32_t start_type = scm::kDemandStart) {
    auto m = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
    scm::ServiceConfig c;
    c.start_type = start_type;
    c.binary_path = "\"" + std::string(QM_TESTSVC) + "\" " + options;
    auto s = m.create_service(service::kServiceName, c, scm::kServiceAllAccess);
    EXPECT_TRUE(s.ok()) << s.code();
    return std::move(s).value();
  }
  std::uint32_t state() { return service::node_service_state().state; }

  service_test::MachineFolders machine_;
  test_support::ScmDaemon daemon_{machine_.root() / "scm"};
};

TEST_F(ServiceTransition, StartAndStop) {
  register_service("");
  core::FakeClock clock;
  // Stopped already: the first query answers.
  EXPECT_TRUE(service::service_transition(scm::kStopped, clock));
  EXPECT_EQ(clock.slept().count(), 0);
  EXPECT_TRUE(service::service_transition(scm::kRunning));
  EXPECT_EQ(state(), scm::kRunning);
  EXPECT_TRUE(service::service_transition(scm::kStopped));
  EXPECT_EQ(state(), scm::kStopped);
}

TEST_F(ServiceTransition, GivesUpAfterOneHundredQueries) {
  register_service("", scm::kDisabled);  // the start is refused, so the state never changes
  core::FakeClock clock;
  EXPECT_FALSE(service::service_transition(scm::kRunning, clock));
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(99 * 200));
}

TEST_F(ServiceTransition, TheNodeServiceIsRestartedAfterFiveSecondsWhenItFails) {
  // The installer's registration: three restarts after 5,000 ms, the flag on.
  auto starts = machine_.root() / "starts";
  auto s = register_service("--crash-ms 300 --starts " + starts.string());
  scm::FailureActions fa;
  fa.reset_period_s = 86400;
  fa.actions.assign(3, {scm::kActionRestart, 5000});
  ASSERT_TRUE(s.set_failure_actions(fa).ok());
  ASSERT_TRUE(s.set_failure_actions_flag(true).ok());
  // Measured from before the start: the 5 s wait comes on top of the 300 ms run, so a late look at
  // the crash on a busy machine cannot make the wait seem shorter.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service::service_transition(scm::kRunning));
  ASSERT_TRUE(test_support::eventually([&] { return state() == scm::kStopped; }));
  ASSERT_TRUE(test_support::eventually([&] {
    auto text = platform::read_file(starts);
    return text && std::count(text->begin(), text->end(), '\n') >= 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
  ASSERT_TRUE(s.delete_service().ok());
}

class WaitScreenHelper : public ::testing::Test {
 protected:
  std::string stamp(std::int64_t ms_ago) const {
    return std::to_string(static_cast<std::int64_t>(service::now_stamp(clock_)) - ms_ago);
  }
  service_test::MachineFolders machine_;
  core::FakeClock clock_;
};

TEST_F(WaitScreenHelper, FreshReportAndLiveHelperOrTheLastReport) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> report_age_ms;
    std::optional<std::int64_t> helper_age_ms;
    std::string error;  // empty: success at once
  } cases[] = {
      {"fresh report, live helper", 1000, 1000, ""},
      {"report older than 60 s", 61'000, -40'000,
       "노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: 콘솔 세션 1 · 화면 도우미 없음 · 호스팅 꺼짐"},
      {"fresh report, stale helper", 0, 20'000,
       "노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: 콘솔 세션 1 · 화면 도우미 없음 · 호스팅 꺼짐"},
      {"fresh report, no helper", 0, std::nullopt,
       "노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: 콘솔 세션 1 · 화면 도우미 없음 · 호스팅 꺼짐"},
      {"no report", std::nullopt, 0, "노드 서비스가 30초 안에 시작되지 않았습니다 (Windows 서비스 'Quillmere' 상태를 확인하세요)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(service::service_status_path(), ec);
    fs::remove(service::host_session_alive_path(), ec);
    if (c.report_age_ms) {
      ASSERT_TRUE(service::write_state_file(service::service_status_path(),
                                            stamp(*c.report_age_ms) + "\n콘솔 세션 1 · 화면 도우미 없음\n호스팅 꺼짐")
                      .ok());
    }
    if (c.helper_age_ms) {
      ASSERT_TRUE(service::write_state_file(service::host_session_alive_path(), stamp(*c.helper_age_ms)).ok());
    }
    const auto before = clock_.slept();
    auto result = service::wait_screen_helper(clock_);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok());
      EXPECT_EQ(clock_.slept(), before);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(clock_.slept() - before, std::chrono::seconds(30));
    }
  }
}

class RunElevated : public ::testing::Test {
 protected:
  // A stand-in for the elevated program: writes `result` (unless empty) and exits with `code`.
  fs::path stand_in(int code, const std::string& result) {
    auto path = machine_.root() / ("stand-in-" + std::to_string(n_++));
    std::string script = "#!/bin/sh\n[ \"$1\" = --install-node ] || exit 99\n";
    if (!result.empty()) script += "printf '%s' '" + result + "' > \"$ProgramData/Quillmere/install.result\"\n";
    script += "exit " + std::to_string(code) + "\n";
    EXPECT_TRUE(platform::write_file_atomic(path, script, 0755).ok());
    return path;
  }
  platform::CapturedRun elevate(const fs::path& program) {
    return platform::run_capture(QM_ELEVATE, {"--program", program.string(), "--install-node"}).value();
  }

  service_test::MachineFolders machine_;
  ScopedEnv scm_{"QUILLMERE_SCM_DIR", (machine_.root() / "scm").string()};  // no folder: SYSTEM is root
  ScopedEnv allow_{"QUILLMERE_ELEVATION", std::nullopt};
  int n_ = 0;
};

TEST_F(RunElevated, ResultTexts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the model's SYSTEM is root here";
  struct Case {
    int code;
    std::string result;
    std::string printed;
    int exit_code;
  } cases[] = {
      {0, "OK", "OK\n", 0},
      {1, "boom", "무인 접속 변경 실패: boom\n", 1},
      {3, " \n", "무인 접속 변경에 실패했습니다 (코드 3). 자세한 내용은 %ProgramData%\\Quillmere\\quillmere.log\n", 1},
      {4, "OK", "무인 접속 변경에 실패했습니다 (코드 4). 자세한 내용은 %ProgramData%\\Quillmere\\quillmere.log\n", 1},
      {5, "", "무인 접속 변경에 실패했습니다 (코드 5). 자세한 내용은 %ProgramData%\\Quillmere\\quillmere.log\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A stale file from an earlier run is never read.
    ASSERT_TRUE(service::write_state_file(service::install_result_path(), "stale").ok());
    auto run = elevate(stand_in(c.code, c.result));
    EXPECT_EQ(run.output, c.printed);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
  ScopedEnv deny("QUILLMERE_ELEVATION", std::string("deny"));
  auto refused = elevate(stand_in(0, "OK"));
  EXPECT_EQ(refused.output, "관리자 권한을 받지 못했습니다 (Windows 확인 창에서 '예'를 눌러야 합니다)\n");
  EXPECT_EQ(refused.exit_code, 1);
}

TEST(RunHiddenCommand, RunsTheConsoleModelsByTheirBareNames) {
  test_support::TempDir dir;
  ScopedEnv root("SystemRoot", std::string(QM_WINROOT));
  ScopedEnv log("QUILLMERE_SHIM_LOG", (dir.path() / "shim.log").string());
  ScopedEnv tasks("QUILLMERE_TASKS_FILE", (dir.path() / "tasks.json").string());
  service::run_hidden_command("schtasks", {"/End", "/TN", "Quillmere Host"});
  service::run_hidden_command("no-such-program", {});
  EXPECT_EQ(platform::read_file(dir.path() / "shim.log").value(), "[\"schtasks\",\"/End\",\"/TN\",\"Quillmere Host\"]\n");
}

}  // namespace
