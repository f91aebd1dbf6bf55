#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/service_manager_protocol.h"
#include "support/local_user.h"
#include "support/no_new_threads.h"
#include "support/scm_daemon.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace winerr = platform::winerr;
using test_support::eventually;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

scm::ServiceConfig test_service(const std::string& options, std::uint32_t start_type = scm::kDemandStart) {
  scm::ServiceConfig c;
  c.start_type = start_type;
  c.binary_path = quoted(QM_TESTSVC) + " " + options;
  c.display_name = "Test service";
  return c;
}

int count_lines(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::uint32_t state_of(const scm::ServiceHandle& s) {
  auto st = s.query_status();
  return st ? st->current_state : 0;
}

class ScmDaemonTest : public ::testing::Test {
 protected:
  scm::ServiceHandle create(const std::string& name, const std::string& options,
                            std::uint32_t start_type = scm::kDemandStart) {
    auto m = scm::ManagerHandle::open(scm::kManagerAllAccess);
    EXPECT_TRUE(m.ok()) << m.code();
    auto s = m->create_service(name, test_service(options, start_type), scm::kServiceAllAccess);
    EXPECT_TRUE(s.ok()) << s.code();
    return std::move(s).value();
  }
  fs::path file(const std::string& name) const { return root_.path() / name; }

  test_support::TempDir root_;
  test_support::ScmDaemon daemon_{root_.path() / "scm"};
};

TEST_F(ScmDaemonTest, RegistrationStartControlsAndStop) {
  auto starts = file("starts");
  test_support::ScopedEnv caller("QM_CALLER_ONLY", std::string("1"));
  auto s = create("QmTest", "--starts " + starts.string() + " --env " + file("env").string());

  auto m = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
  EXPECT_EQ(m.create_service("QmTest", test_service(""), scm::kServiceAllAccess).code(), winerr::kServiceExists);
  EXPECT_EQ(m.open_service("Missing", scm::kServiceQueryStatus).code(), winerr::kServiceDoesNotExist);
  EXPECT_EQ(s.query_config()->display_name, "Test service");
  EXPECT_EQ(s.control(scm::kControlStop).code(), winerr::kServiceNotActive);

  ASSERT_TRUE(s.start().ok());
  ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kRunning; }));
  EXPECT_NE(s.query_status()->process_id, 0u);
  EXPECT_EQ(s.start().code(), winerr::kServiceAlreadyRunning);

  auto interrogated = s.control(scm::kControlInterrogate);
  ASSERT_TRUE(interrogated.ok()) << interrogated.code();
  EXPECT_EQ(interrogated->current_state, scm::kRunning);
  EXPECT_EQ(s.control(scm::kControlPause).code(), winerr::kInvalidServiceControl);
  EXPECT_EQ(s.control(200).code(), winerr::kCallNotImplemented);  // the handler's own answer

  // The service got the daemon's environment, never the caller's, and the channel is gone from it.
  std::stringstream env;
  env << std::ifstream(file("env")).rdbuf();
  EXPECT_EQ(env.str().find("QM_CALLER_ONLY"), std::string::npos);
  EXPECT_NE(env.str().find("QUILLMERE_SCM_DIR="), std::string::npos);
  EXPECT_EQ(env.str().find("QUILLMERE_SCM_CHANNEL"), std::string::npos);

  auto stopped = s.control(scm::kControlStop);
  ASSERT_TRUE(stopped.ok()) << stopped.code();
  ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kStopped && s.query_status()->process_id == 0; }));
  EXPECT_EQ(s.query_status()->win32_exit_code, 0u);
  EXPECT_EQ(count_lines(starts), 1);
  EXPECT_NE(platform::read_file(daemon_.dir() / "services.json")->find("\"QmTest\""), std::string::npos);
  // The services' output is for the manager's account alone.
  struct stat log {};
  ASSERT_EQ(::stat((daemon_.dir() / "scmd.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
}

// What a service prints (any local user can make the node service print lines) never grows the
// log without bound: past 4 MB it moves to scmd.log.old, also readable by root alone.
TEST_F(ScmDaemonTest, TheServicesOutputIsBounded) {
  auto s = create("QmTest", "--output 6000000");
  ASSERT_TRUE(s.start().ok());
  ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kRunning; }));
  // Once running, the service has printed everything; the last of it reaches the log soon after.
  const fs::path log = daemon_.dir() / "scmd.log", old = daemon_.dir() / "scmd.log.old";
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return fs::exists(old) && ::stat(log.c_str(), &st) == 0 && st.st_size >= 1'000'000; }));
  EXPECT_LE(st.st_size, 4 * 1024 * 1024 + 64 * 1024);
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 4 * 1024 * 1024 + 64 * 1024);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(s.control(scm::kControlStop).ok());
}

TEST_F(ScmDaemonTest, DeleteIsPendingUntilTheServiceStops) {
  auto s = create("QmTest", "");
  ASSERT_TRUE(s.start().ok());
  ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kRunning; }));
  ASSERT_TRUE(s.delete_service().ok());
  auto m = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
  EXPECT_EQ(s.delete_service().code(), winerr::kServiceMarkedForDelete);
  EXPECT_EQ(s.start().code(), winerr::kServiceMarkedForDelete);
  EXPECT_EQ(m.create_service("QmTest", test_service(""), scm::kServiceAllAccess).code(),
            winerr::kServiceMarkedForDelete);
  EXPECT_EQ(state_of(s), scm::kRunning);
  EXPECT_NE(platform::read_file(daemon_.dir() / "services.json")->find("\"delete_pending\": true"), std::string::npos);

  ASSERT_TRUE(s.control(scm::kControlStop).ok());
  ASSERT_TRUE(eventually([&] { return m.open_service("QmTest", scm::kServiceQueryStatus).code() ==
                                      winerr::kServiceDoesNotExist; }));
  EXPECT_TRUE(m.create_service("QmTest", test_service(""), scm::kServiceAllAccess).ok());
}

TEST(ScmDaemonStart, Failures) {
  // A short start time-out, so the missing dispatcher's 1053 comes after 3 s.
  test_support::TempDir root;
  test_support::ScmDaemon daemon(root.path() / "scm", "3000");
  auto create = [](const std::string& name, const std::string& options, std::uint32_t start_type = scm::kDemandStart) {
    auto s = scm::ManagerHandle::open(scm::kManagerAllAccess)->create_service(name, test_service(options, start_type),
                                                                              scm::kServiceAllAccess);
    EXPECT_TRUE(s.ok()) << s.code();
    return std::move(s).value();
  };
  auto m = scm::ManagerHandle::open(scm::kManagerAllAccess).value();
  auto missing = test_service("");
  missing.binary_path = quoted(root.path() / "no-such-program") + " --x";
  EXPECT_EQ(m.create_service("Missing", missing, scm::kServiceAllAccess)->start().code(), winerr::kFileNotFound);

  // No dispatcher within the (shortened) start time-out: 1053, and the process is gone.
  auto silent = create("Silent", "--no-dispatcher");
  EXPECT_EQ(silent.start().code(), winerr::kServiceRequestTimeout);
  EXPECT_TRUE(eventually([&] { return state_of(silent) == scm::kStopped; }));

  auto disabled = create("Disabled", "", scm::kDisabled);
  EXPECT_EQ(disabled.start().code(), winerr::kServiceDisabled);

  // Started from a command prompt, the dispatcher fails with 1063.
  auto run = platform::run_capture(QM_TESTSVC, {});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->output, "1063\n");
}

struct FailureCase {
  const char* name;
  std::string options;
  bool flag;
  std::uint32_t reset_period_s;
  int expected_starts;  // after the service has had time for every restart it is owed
};

TEST_F(ScmDaemonTest, FailureActionsDecideRestarts) {
  // Restarts after 200 ms; the table's last action repeats; reset period 0 starts the count anew.
  const FailureCase cases[] = {
      {"exit without STOPPED", "--crash-ms 100", false, 86400, 3},
      {"STOPPED with 3, flag on", "--run-ms 100 --exit-code 3", true, 86400, 3},
      {"STOPPED with 3, flag off", "--run-ms 100 --exit-code 3", false, 86400, 1},
      {"STOPPED with 0, flag on", "--run-ms 100 --exit-code 0", true, 86400, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto starts = file("starts" + std::to_string(n));
    auto s = create("Svc" + std::to_string(n++), "--starts " + starts.string() + " " + c.options);
    scm::FailureActions fa;
    fa.reset_period_s = c.reset_period_s;
    fa.actions = {{scm::kActionRestart, 200}, {scm::kActionRestart, 200}, {scm::kActionNone, 0}};
    ASSERT_TRUE(s.set_failure_actions(fa).ok());
    ASSERT_TRUE(s.set_failure_actions_flag(c.flag).ok());
    ASSERT_TRUE(s.start().ok());
    ASSERT_TRUE(eventually([&] { return count_lines(starts) >= c.expected_starts; }));
    // Quiet: the series has ended (the third failure's action is none) and nothing runs.
    ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kStopped; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(state_of(s), scm::kStopped);
    EXPECT_EQ(count_lines(starts), c.expected_starts);
    if (c.options.starts_with("--crash")) {
      EXPECT_EQ(s.query_status()->win32_exit_code, winerr::kProcessAborted);
    }
  }
}

TEST_F(ScmDaemonTest, ResetPeriodZeroRestartsForEver) {
  auto starts = file("starts");
  auto s = create("QmTest", "--crash-ms 50 --starts " + starts.string());
  scm::FailureActions fa;
  fa.reset_period_s = 0;
  fa.actions = {{scm::kActionRestart, 50}, {scm::kActionNone, 0}};
  ASSERT_TRUE(s.set_failure_actions(fa).ok());
  ASSERT_TRUE(s.start().ok());
  EXPECT_TRUE(eventually([&] { return count_lines(starts) >= 4; }));
  ASSERT_TRUE(s.delete_service().ok());
}

TEST_F(ScmDaemonTest, AutomaticServicesStartWithTheDaemonAndRecordsSurvive) {
  auto starts = file("starts");
  auto s = create("QmAuto", "--starts " + starts.string(), scm::kAutoStart);
  ASSERT_TRUE(s.set_description("설명").ok());
  ASSERT_TRUE(s.start().ok());
  ASSERT_TRUE(eventually([&] { return state_of(s) == scm::kRunning; }));
  daemon_.stop();  // stops the service with a shutdown control
  EXPECT_EQ(scm::ManagerHandle::open(scm::kManagerConnect).code(), winerr::kRpcServerUnavailable);
  daemon_.start();
  EXPECT_TRUE(eventually([&] { return count_lines(starts) == 2 && state_of(s) == scm::kRunning; }));
  EXPECT_EQ(s.query_description().value(), "설명");
}

}  // namespace

namespace {

// Another account floods the manager's socket: hundreds of idle connections and one request far
// over any real one. The idle ones cost the daemon no thread each, the oversized one is cut off,
// and a real request is still answered.
TEST_F(ScmDaemonTest, AFloodOfConnectionsAndAnOversizedRequestAreBounded) {
  auto attacker = test_support::LocalUser::create();
  if (!attacker) GTEST_SKIP() << "needs root and useradd to run the flood as another account";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const std::string socket_path = (root_.path() / "scm" / std::string(scm::kSocketName)).string();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t flood = attacker->start([&] {
    ::close(report[0]);
    auto connect = [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
    };
    // The oversized request: 1 MiB, far more than the socket buffers hold, so the sends go
    // through only while the daemon reads on; once it lets go, they fail.
    int big = connect();
    if (big < 0) return 1;
    timeval wait{20, 0};
    ::setsockopt(big, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string chunk(16384, '{');
    bool cut = false;
    for (int i = 0; i < 64 && !cut; ++i)
      cut = ::send(big, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && (errno == EPIPE || errno == ECONNRESET);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i)
      if (int fd = connect(); fd >= 0) idle.push_back(fd);
    const char result[2] = {cut ? 'C' : 'K', idle.size() == 300 ? '3' : '-'};
    (void)::write(report[1], result, 2);
    ::pause();
    return 0;
  });
  ASSERT_GE(flood, 0);
  ::close(report[1]);
  char result[2] = {};
  const bool reported = ::read(report[0], result, 2) == 2;
  ::close(report[0]);
  EXPECT_TRUE(reported);
  EXPECT_EQ(result[0], 'C') << "the oversized request was read on";
  const int threads = test_support::thread_count(std::to_string(daemon_.pid()));
  auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
  EXPECT_TRUE(manager.ok()) << manager.code();
  if (manager.ok()) {
    EXPECT_TRUE(manager->create_service("Real", test_service(""), scm::kServiceAllAccess).ok());
  }
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  EXPECT_GT(threads, 0);
  EXPECT_LT(threads, 40) << "threads while 300 connections idle";
}

// The boot unit leaves the folder variables alone: the services it starts must find the
// machine-wide settings and the installed program where every other process does.
TEST(ScmDaemonUnit, SetsNoFolderVariables) {
  const auto unit = platform::read_file(fs::path(QM_TEST_DATA) / ".." / ".." / "src" / "winmodel" / "systemd" /
                                        "quillmere-scmd.service");
  ASSERT_TRUE(unit.ok());
  for (const char* name : {"ProgramData", "ProgramFiles", "APPDATA", "LOCALAPPDATA", "USERPROFILE"})
    EXPECT_EQ(unit->find(std::string(name) + "="), std::string::npos) << name;
}

}  // namespace
