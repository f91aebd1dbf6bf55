// The install and uninstall of unattended access against the service-manager model, the console
// models and the registry model in a temporary machine. The program installed is the model's test
// service (it ignores --host-service and reports running); the wait for the screen helper is
// replaced, since the node service itself is not what these tests look at.
#include "service/install_node.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "platform/file_util.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "service/uninstall_node.h"
#include "service_env.h"
#include "support/local_user.h"
#include "support/eventually.h"
#include "support/scm_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using test_support::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(SameProgramPath, ComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/pf/Quillmere/quillmere.exe", "/pf/Quillmere/quillmere.exe", true},
      {"/pf//Quillmere/quillmere.exe/", "/pf/Quillmere/quillmere.exe", true},
      {"\\pf\\Quillmere\\quillmere.exe", "/pf/Quillmere/quillmere.exe", true},
      {"/pf/quillmere/quillmere.exe", "/pf/Quillmere/quillmere.exe", false},
      {"pf/Quillmere/quillmere.exe", "/pf/Quillmere/quillmere.exe", false},
      {"/pf/Quillmere/quillmere.exe.tmp", "/pf/Quillmere/quillmere.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(service::same_program_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// The system clock, with every sleep a quarter as long: a service that never starts is given up
// after about 5 s instead of 20, while one that does start still has that long to report.
class QuickClock : public core::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return core::system_clock().now(); }
  std::chrono::system_clock::time_point wall_now() const override { return core::system_clock().wall_now(); }
  void sleep_for(Duration d) override { core::system_clock().sleep_for(d / 4); }
};

class NodeInstall : public ::testing::Test {
 protected:
  NodeInstall() {
    EXPECT_TRUE(platform::create_dirs(machine_.root() / "appdata" / "Quillmere"));
    program_ = machine_.root() / "download" / "quillmere.exe";
    EXPECT_TRUE(platform::create_dirs(program_.parent_path()));
    EXPECT_TRUE(platform::write_file_atomic(program_, testsvc_bytes(), 0755));
    user_settings(R"({"session_id":"S-1","host_enabled":true,"host_choice_made":true})");
    roads_.program = program_;
    roads_.wait_screen_helper = [this]() -> core::Status {
      ++waits_;
      tmp2_during_wait_ = platform::read_file(target().string() + ".tmp2").ok();
      return wait_result_;
    };
  }

  static std::string testsvc_bytes() { return platform::read_file(QM_TESTSVC).value(); }
  void user_settings(const std::string& json) {
    ASSERT_TRUE(platform::write_file_atomic(machine_.root() / "appdata" / "Quillmere" / "config.json", json));
  }
  fs::path target() const { return machine_.root() / "Program Files" / "Quillmere" / "quillmere.exe"; }
  std::string result() { return platform::read_file(service::install_result_path()).value_or("(none)"); }
  std::string log() { return platform::read_file(machine_.file("quillmere.log")).value_or(""); }
  std::string shim_log() { return platform::read_file(machine_.root() / "shim.log").value_or(""); }
  bool webdav_written() {
    auto value = platform::Registry::get(platform::Hive::LocalMachine, service::kWebClientKey, service::kFileSizeLimitValue);
    return value.ok() && *value == platform::RegValue(std::uint32_t{0xFFFFFFFF});
  }
  // The model's test service, registered under the node service's name, accepting no control.
  void start_service_that_ignores_stop() {
    auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
    scm::ServiceConfig config;
    config.binary_path = "\"" + std::string(QM_TESTSVC) + "\" --accept 0";
    auto s = manager.create_service(service::kServiceName, config, scm::kServiceAllAccess).value();
    ASSERT_TRUE(s.start().ok());
  }
  scm::ServiceHandle open_service() {
    auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
    return manager.open_service(service::kServiceName, scm::kServiceAllAccess).value();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static gid_t group_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_gid;
  }

  service_test::MachineFolders machine_;
  ScopedEnv appdata_{"APPDATA", (machine_.root() / "appdata").string()};
  ScopedEnv registry_{"QUILLMERE_REGISTRY_DIR", (machine_.root() / "registry").string()};
  ScopedEnv system_root_{"SystemRoot", std::string(QM_WINROOT)};
  ScopedEnv shim_log_{"QUILLMERE_SHIM_LOG", (machine_.root() / "shim.log").string()};
  ScopedEnv tasks_{"QUILLMERE_TASKS_FILE", (machine_.root() / "tasks.json").string()};
  ScopedEnv firewall_{"QUILLMERE_FIREWALL_FILE", (machine_.root() / "firewall.json").string()};
  ScopedEnv scm_dir_{"QUILLMERE_SCM_DIR", (machine_.root() / "scm").string()};
  // The account that asked for the install (sudo's word for it), when accounts can be made.
  std::unique_ptr<test_support::LocalUser> installer_ = test_support::LocalUser::create();
  ScopedEnv sudo_user_{"SUDO_USER", installer_ ? std::optional<std::string>(installer_->name()) : std::nullopt};
  fs::path program_;
  core::FakeClock clock_;
  service::InstallRoads roads_;
  core::Status wait_result_;
  int waits_ = 0;
  bool tmp2_during_wait_ = false;
};

TEST_F(NodeInstall, InstallsRegistersAndReinstalls) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
  EXPECT_EQ(result(), "OK");
  EXPECT_EQ(platform::read_file(target()).value(), testsvc_bytes());
  EXPECT_EQ(mode_of(target()), 0755u);
  EXPECT_FALSE(fs::exists(target().string() + ".tmp"));
  EXPECT_FALSE(tmp2_during_wait_);  // a first install keeps no previous program
  EXPECT_EQ(platform::read_file(machine_.file("setup.json")).value(), "{\"useProgramData\": true}\n");
  EXPECT_EQ(service::read_config_file(machine_.file("config.json")).value().session_id, "S-1");
  EXPECT_TRUE(webdav_written());

  const std::string data = machine_.data_dir().string(), exe = target().string();
  EXPECT_EQ(shim_log(),
            "[\"schtasks\",\"/End\",\"/TN\",\"Quillmere Host\"]\n"
            "[\"schtasks\",\"/Delete\",\"/TN\",\"Quillmere Host\",\"/F\"]\n"
            "[\"schtasks\",\"/End\",\"/TN\",\"Quillmere Host Session\"]\n"
            "[\"schtasks\",\"/Delete\",\"/TN\",\"Quillmere Host Session\",\"/F\"]\n"
            "[\"icacls\",\"" + data + "\",\"/grant\",\"quillmere:(OI)(CI)M\",\"/T\",\"/Q\"]\n"
            "[\"netsh\",\"advfirewall\",\"firewall\",\"delete\",\"rule\",\"name=Quillmere 직접 연결\"]\n"
            "[\"netsh\",\"advfirewall\",\"firewall\",\"add\",\"rule\",\"name=Quillmere 직접 연결\",\"dir=in\","
            "\"action=allow\",\"program=" + exe + "\",\"protocol=TCP\",\"localport=21190\",\"profile=any\"]\n");

  auto service = open_service();
  auto config = service.query_config().value();
  EXPECT_EQ(config.display_name, "Quillmere 노드 서비스");
  EXPECT_EQ(config.binary_path, "\"" + exe + "\" --host-service");
  EXPECT_EQ(config.start_type, scm::kAutoStart);
  EXPECT_EQ(config.service_type, scm::kWin32OwnProcess);
  EXPECT_EQ(config.error_control, scm::kErrorNormal);
  EXPECT_EQ(service.query_description().value(), service::kServiceDescription);
  auto actions = service.query_failure_actions().value();
  EXPECT_EQ(actions.reset_period_s, 86400u);
  EXPECT_EQ(actions.actions, std::vector<scm::FailureAction>(3, {scm::kActionRestart, 5000}));
  EXPECT_TRUE(service.query_failure_actions_flag().value());
  EXPECT_EQ(service.query_status().value().current_state, scm::kRunning);

  // The shared folder: the access group may change the settings and the log, nobody else reaches
  // them; the user who asked for the install is in the group.
  if (::geteuid() == 0) {
    const group* access = ::getgrnam("quillmere");
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(mode_of(machine_.data_dir()), 03770u);
    EXPECT_EQ(group_of(machine_.data_dir()), access->gr_gid);
    EXPECT_EQ(group_of(machine_.file("config.json")), access->gr_gid);
    EXPECT_EQ(mode_of(machine_.file("config.json")), 0660u);
    EXPECT_EQ(mode_of(machine_.file("quillmere.log")), 0660u);
    if (installer_) {
      bool member = false;
      for (char** m = ::getgrnam("quillmere")->gr_mem; *m != nullptr; ++m) member |= installer_->name() == *m;
      EXPECT_TRUE(member) << installer_->name() << " is not in group quillmere";
      // The member can neither move root's files to the names root reads nor link them there,
      // nor change root's marker.
      const std::string log_file = machine_.file("quillmere.log"), marker = machine_.file("setup.json"),
                        alive = machine_.file("host-session.alive");
      EXPECT_NE(installer_->run([&] { return ::rename(log_file.c_str(), alive.c_str()) == 0 ? 0 : 1; }), 0);
      // (Linked where the kernel lets anyone link what they cannot write, root does not read it.)
      if (installer_->run([&] { return ::link(marker.c_str(), alive.c_str()) == 0 ? 0 : 1; }) == 0) {
        EXPECT_FALSE(service::read_state_file(alive).ok());
      }
      EXPECT_NE(installer_->run([&] { return ::open(marker.c_str(), O_WRONLY) >= 0 ? 0 : 1; }), 0);
      EXPECT_TRUE(fs::exists(log_file));
    }
    EXPECT_EQ(mode_of(machine_.file("setup.json")), 0644u);
  }
  EXPECT_EQ(mode_of(machine_.file("setup.json")) & 0444, 0444u);

  const std::string first_log = log();
  EXPECT_THAT(first_log, HasSubstr("[install] 노드 서비스 설치: " + exe + "\n"));
  EXPECT_THAT(first_log, HasSubstr("[install] 컴퓨터 단위 설정: " + machine_.file("config.json").string() + "\n"));
  EXPECT_THAT(first_log, HasSubstr("[install] Windows 서비스 'Quillmere' 등록 (자동 시작, 실패 시 5초 뒤 다시 시작)\n"));
  EXPECT_THAT(first_log, HasSubstr("[install] 노드 서비스 시작함 · 동작 확인 중 (최대 30초)\n"));
  EXPECT_THAT(first_log, EndsWith("[install] Quillvault: 클라우드 드라이브에서 4GB까지의 파일을 열 수 있게 했습니다\n"
                                  "[install] 무인 접속 설치 완료: Windows 서비스가 부팅 때부터 화면을 보냅니다 (확인됨)\n"));
  EXPECT_THAT(first_log, ::testing::Not(HasSubstr("기존 노드 서비스를 멈췄습니다")));

  // A second install with a newer program: the running service is stopped, reconfigured (one
  // record), and the previous program stays as .tmp2 until the new one is verified.
  ASSERT_TRUE(platform::write_file_atomic(program_, testsvc_bytes() + "newer build", 0755));
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
  EXPECT_TRUE(tmp2_during_wait_);
  EXPECT_FALSE(fs::exists(target().string() + ".tmp2"));
  EXPECT_EQ(platform::read_file(target()).value(), testsvc_bytes() + "newer build");
  EXPECT_THAT(log().substr(first_log.size()), HasSubstr("[install] 기존 노드 서비스를 멈췄습니다\n"));
  EXPECT_EQ(open_service().query_status().value().current_state, scm::kRunning);
  auto records = platform::read_file(daemon.dir() / "services.json").value();
  EXPECT_EQ(records.find("\"Quillmere\""), records.rfind("\"Quillmere\""));

  // A run from the installed copy copies nothing and keeps no previous program.
  roads_.program = target();
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
  EXPECT_FALSE(tmp2_during_wait_);
  EXPECT_EQ(platform::read_file(target()).value(), testsvc_bytes() + "newer build");
}

TEST_F(NodeInstall, ANewProgramThatNeverRunsGivesWayToThePreviousOne) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  QuickClock quick;
  roads_.clock = &quick;
  const std::string broken = "#!/bin/sh\nexit 0\n";  // never reaches the service manager
  struct Case {
    const char* name;
    bool previous;
    std::string error;
  } cases[] = {
      {"first install", false, "노드 서비스가 20초 안에 시작되지 않았습니다 (Windows 서비스 'Quillmere')"},
      {"previous program kept", true, "새 버전의 노드 서비스가 20초 안에 시작되지 않아 이전 버전으로 되돌렸습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(target(), ec);
    if (c.previous) {
      ASSERT_TRUE(platform::create_dirs(target().parent_path()));
      ASSERT_TRUE(platform::write_file_atomic(target(), testsvc_bytes(), 0755));
    }
    ASSERT_TRUE(platform::write_file_atomic(program_, broken, 0755));
    const std::size_t before = log().size();
    EXPECT_EQ(service::install_node_service(roads_), 1);
    EXPECT_EQ(result(), c.error);
    EXPECT_EQ(waits_, 0);
    const std::string lines = log().substr(before);
    EXPECT_THAT(lines, EndsWith("[install] 무인 접속 설치 실패: " + c.error + "\n"));
    if (c.previous) {
      EXPECT_THAT(lines, HasSubstr("[install] 새 버전 서비스가 시작되지 않아 이전 버전으로 되돌렸습니다 (다시 시작 성공)\n"));
      EXPECT_EQ(platform::read_file(target()).value(), testsvc_bytes());
      EXPECT_EQ(open_service().query_status().value().current_state, scm::kRunning);
      EXPECT_FALSE(fs::exists(target().string() + ".tmp2"));
    } else {
      EXPECT_EQ(platform::read_file(target()).value(), broken);
    }
    EXPECT_TRUE(webdav_written());
  }
}

TEST_F(NodeInstall, AHelperThatNeverComesUpLeavesTheNewProgramAndItsPredecessor) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_TRUE(platform::create_dirs(target().parent_path()));
  ASSERT_TRUE(platform::write_file_atomic(target(), testsvc_bytes() + "older", 0755));
  wait_result_ = core::timed_out("노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: 콘솔 세션 1 · 호스팅 꺼짐");
  EXPECT_EQ(service::install_node_service(roads_), 1);
  EXPECT_EQ(result(), wait_result_.error().message);
  EXPECT_EQ(platform::read_file(target()).value(), testsvc_bytes());
  EXPECT_EQ(platform::read_file(target().string() + ".tmp2").value(), testsvc_bytes() + "older");
  EXPECT_EQ(open_service().query_status().value().current_state, scm::kRunning);
}

TEST_F(NodeInstall, BadInputEndsTheRunWithItsResult) {
  const std::string no_session = "먼저 Quillmere에 로그인하세요";
  const std::string no_program_files = "Program Files 폴더를 찾을 수 없습니다";  // step 1 passed
  const std::string with_session = R"({"session_id":"S-2"})";
  const std::string without_session = R"({"session_id":""})";
  struct Case {
    const char* name;
    std::optional<std::string> machine_file, user_file;
    bool program_files;
    std::string error;
  } cases[] = {
      {"no settings anywhere", std::nullopt, std::nullopt, false, no_session},
      {"machine file with a session", with_session, without_session, false, no_program_files},
      {"machine file without a session is passed over", without_session, with_session, false, no_program_files},
      {"corrupt machine file is passed over", "{\"session_id\":", with_session, false, no_program_files},
      {"user file without a session ends the search", without_session, without_session, false, no_session},
      {"corrupt user file falls back to the usual load", std::nullopt, "{", false, no_session},
      // No daemon: everything up to the registration is done, then the manager cannot be opened.
      {"no service manager", std::nullopt, with_session, true, "서비스 관리자를 열지 못했습니다 (오류 1722)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(machine_.file("config.json"), ec);
    fs::remove(platform::Registry::hive_file(platform::Hive::LocalMachine), ec);
    if (c.machine_file) {
      ASSERT_TRUE(platform::write_file_atomic(machine_.file("config.json"), *c.machine_file));
    }
    if (c.user_file) {
      user_settings(*c.user_file);
    } else {
      fs::remove(machine_.root() / "appdata" / "Quillmere" / "config.json", ec);
    }
    std::optional<ScopedEnv> program_files;
    if (!c.program_files) program_files.emplace("ProgramFiles", std::string());  // set but empty: none
    EXPECT_EQ(service::install_node_service(roads_), 1);
    EXPECT_EQ(result(), c.error);
    EXPECT_THAT(log(), EndsWith("[install] 무인 접속 설치 실패: " + c.error + "\n"));
    EXPECT_TRUE(webdav_written());
  }
}

TEST_F(NodeInstall, UninstallRemovesTheServiceAndTheMarkerOnly) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
  const std::size_t shims_before = shim_log().size();
  EXPECT_EQ(service::uninstall_node_service(), 0);
  EXPECT_EQ(result(), "OK");
  EXPECT_FALSE(service::node_service_state().found);
  EXPECT_FALSE(fs::exists(machine_.file("setup.json")));
  EXPECT_EQ(shim_log().substr(shims_before),
            "[\"netsh\",\"advfirewall\",\"firewall\",\"delete\",\"rule\",\"name=Quillmere 직접 연결\"]\n");
  for (const fs::path& kept : {target(), machine_.file("config.json"), machine_.file("quillmere.log")})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_THAT(log(), EndsWith("[install] 무인 접속을 껐습니다 (Windows 서비스 삭제)\n"));
  // Nothing left to delete: success again.
  EXPECT_EQ(service::uninstall_node_service(), 0);
  EXPECT_EQ(result(), "OK");
}

TEST_F(NodeInstall, UninstallFailuresKeepTheMarker) {
  ASSERT_TRUE(service::write_setup_json(machine_.file("setup.json")));
  EXPECT_EQ(service::uninstall_node_service(clock_), 1);
  EXPECT_EQ(result(), "서비스 관리자를 열지 못했습니다");
  EXPECT_TRUE(fs::exists(machine_.file("setup.json")));

  // A service that ignores the stop and whose process cannot be ended is only marked by the delete
  // and runs on: a failure. The second delete is refused.
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  start_service_that_ignores_stop();
  const auto refuse = [](std::uint32_t) -> core::Status { return core::permission_denied("Access is denied."); };
  EXPECT_EQ(service::uninstall_node_service(clock_, refuse), 1);
  const std::uint32_t pid = open_service().query_status().value().process_id;
  EXPECT_EQ(result(), "노드 서비스가 멈추지 않았습니다 (PID " + std::to_string(pid) + ": Access is denied.)");
  EXPECT_TRUE(fs::exists(machine_.file("setup.json")));
  EXPECT_EQ(service::uninstall_node_service(clock_, refuse), 1);
  EXPECT_EQ(result(), "Windows 서비스를 지우지 못했습니다 (오류 1072)");
  EXPECT_TRUE(fs::exists(machine_.file("setup.json")));
  EXPECT_THAT(log(), EndsWith("[install] 무인 접속 끄기 실패: Windows 서비스를 지우지 못했습니다 (오류 1072)\n"));
}

TEST_F(NodeInstall, UninstallEndsAServiceThatDoesNotStop) {
  // Deleted while it runs, a service that ignored the stop would keep its screen helper serving
  // after unattended access was reported off.
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_TRUE(service::write_setup_json(machine_.file("setup.json")));
  start_service_that_ignores_stop();
  const std::uint32_t pid = open_service().query_status().value().process_id;
  ASSERT_NE(pid, 0u);
  EXPECT_EQ(service::uninstall_node_service(clock_), 0) << log();
  EXPECT_EQ(result(), "OK");
  EXPECT_THAT(log(), HasSubstr("[install] 노드 서비스가 20초 안에 멈추지 않아 그 프로세스(PID " + std::to_string(pid) +
                               ")를 끝냅니다\n"));
  EXPECT_FALSE(fs::exists(machine_.file("setup.json")));
  EXPECT_TRUE(test_support::eventually([] { return !service::node_service_state().found; }));
  EXPECT_TRUE(test_support::eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  // Gone, so a new install can register the service at once.
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
}

// A stand-in screen helper: the installed program file run in the helper's mode, as `account`
// (the test's own when none). Started from a descriptor, so the account need not reach the
// machine's folders. Gives its pid once it runs the installed file.
pid_t start_stand_in_helper(const fs::path& installed, const test_support::LocalUser* account) {
  core::UniqueFd program(::open(installed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!program) return -1;
  const auto body = [&] {
    char* const argv[] = {const_cast<char*>("quillmere.exe"), const_cast<char*>("--no-dispatcher"),
                          const_cast<char*>("--host-session"), nullptr};
    ::fexecve(program.get(), argv, environ);
    return 127;
  };
  const pid_t pid = test_support::start_as(account, body);
  if (pid <= 0) return -1;
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
  const bool runs = test_support::eventually([&] {
    std::error_code ec;
    return fs::equivalent(fs::read_symlink(exe, ec), installed, ec);
  });
  return runs ? pid : -1;
}

bool still_there(pid_t pid) {
  // Not yet waited for, an ended child is a zombie: only its state tells.
  const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The screen helpers run as the service's account (the owner of the service manager's folder: the
// test's own), the uninstall as whoever was elevated: it waits for a helper of that account, which
// ends here 3 s into the wait. The same program run in the helper's mode by any other account is
// no helper: nobody waits for it or ends it, and the log says so.
TEST_F(NodeInstall, UninstallWaitsForTheServicesHelpersOnly) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_TRUE(platform::create_dirs(target().parent_path()));
  ASSERT_TRUE(platform::write_file_atomic(target(), testsvc_bytes(), 0755));
  struct HelperEndsClock : core::Clock {
    core::FakeClock base;
    pid_t helper = -1;
    std::chrono::steady_clock::time_point now() const override { return base.now(); }
    std::chrono::system_clock::time_point wall_now() const override { return base.wall_now(); }
    void sleep_for(Duration d) override {
      base.sleep_for(d);
      if (base.slept() >= std::chrono::seconds(3) && helper > 0) {
        test_support::LocalUser::end(helper);
        helper = -1;
      }
    }
  };
  const struct Case {
    const char* name;
    const test_support::LocalUser* account;
    bool waited;
  } cases[] = {{"the service's account", nullptr, true}, {"another account", installer_.get(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.waited && !installer_) {
      std::printf("another account's process left out: needs root and useradd\n");
      continue;
    }
    const pid_t helper = start_stand_in_helper(target(), c.account);
    ASSERT_GT(helper, 0);
    const std::size_t before = log().size();
    HelperEndsClock clock;
    clock.helper = c.waited ? helper : -1;
    EXPECT_EQ(service::uninstall_node_service(clock), 0) << log();
    const std::string lines = log().substr(before);
    EXPECT_THAT(lines, ::testing::Not(HasSubstr("화면 도우미(PID")));
    if (c.waited) {
      EXPECT_GE(clock.base.slept(), std::chrono::seconds(3));
      EXPECT_LT(clock.base.slept(), std::chrono::seconds(4));
    } else {
      EXPECT_EQ(clock.base.slept(), core::Clock::Duration::zero());
      EXPECT_TRUE(still_there(helper));
      EXPECT_THAT(lines, HasSubstr("[install] PID " + std::to_string(helper) +
                                   " 은(는) 설치된 프로그램을 화면 도우미 모드로 실행하지만 서비스 계정의 프로세스가 "
                                   "아니어서 화면 도우미로 치지 않습니다\n"));
    }
    if (!c.waited || clock.helper > 0) test_support::LocalUser::end(helper);
  }
}

// A second install stops the running service; the screen helper that service started would serve
// on with the program being replaced, and its reports of life would pass for the new service's
// helper, so that the new service starts none until the old one's watch of the program file ends
// it. The install ends it with its service, before the new program and its service come.
TEST_F(NodeInstall, ReinstallEndsTheStoppedServicesHelper) {
  test_support::ScmDaemon daemon(machine_.root() / "scm");
  ASSERT_EQ(service::install_node_service(roads_), 0) << log();
  const pid_t helper = start_stand_in_helper(target(), nullptr);
  ASSERT_GT(helper, 0);
  const pid_t others = installer_ ? start_stand_in_helper(target(), installer_.get()) : -1;
  bool helper_during_wait = true;
  roads_.wait_screen_helper = [&]() -> core::Status {
    helper_during_wait = still_there(helper);
    return {};
  };
  const std::size_t before = log().size();
  ASSERT_TRUE(platform::write_file_atomic(program_, testsvc_bytes() + "newer build", 0755));
  EXPECT_EQ(service::install_node_service(roads_), 0) << log();
  EXPECT_FALSE(helper_during_wait);
  EXPECT_FALSE(still_there(helper));
  const std::string lines = log().substr(before);
  EXPECT_THAT(lines, HasSubstr("[install] 화면 도우미(PID " + std::to_string(helper) + ")는 멈춘 서비스의 것이어서 끝냅니다\n"));
  EXPECT_LT(lines.find("[install] 기존 노드 서비스를 멈췄습니다\n"), lines.find("[install] 화면 도우미(PID"));
  if (others > 0) {
    EXPECT_TRUE(still_there(others));
    EXPECT_THAT(lines, HasSubstr("[install] PID " + std::to_string(others) + " 은(는)"));
  }
  test_support::LocalUser::end(helper);
  test_support::LocalUser::end(others);
}

}  // namespace
