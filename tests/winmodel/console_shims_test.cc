#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/terminal_sessions.h"
#include "support/eventually.h"
#include "support/local_user.h"
#include "support/scm_daemon.h"
#include "support/temp_env.h"
#include "winmodel/console_shims.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

struct Run {
  int code;
  std::string out, err;
};

Run shim(std::string_view name, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = winmodel::run_console_program(name, args, out, err);
  return {code, out.str(), err.str()};
}

class ConsoleShims : public ::testing::Test {
 protected:
  fs::path file(const char* name) const { return dir_.path() / name; }
  test_support::TempDir dir_;
  ScopedEnv log_{"QUILLMERE_SHIM_LOG", (dir_.path() / "shim.log").string()};
  ScopedEnv tasks_{"QUILLMERE_TASKS_FILE", (dir_.path() / "tasks.json").string()};
  ScopedEnv rules_{"QUILLMERE_FIREWALL_FILE", (dir_.path() / "firewall.json").string()};
  ScopedEnv registry_{"QUILLMERE_REGISTRY_DIR", (dir_.path() / "registry").string()};
  ScopedEnv sessions_{"QUILLMERE_SESSIONS_FILE", (dir_.path() / "sessions.json").string()};
  ScopedEnv root_{"SystemRoot", std::string(QM_WINROOT)};
};

TEST_F(ConsoleShims, EveryCallIsLoggedWithItsArgumentsAsGiven) {
  // Through the linked System32 programs, as the node service runs them.
  auto schtasks = platform::resolve_console_program("schtasks");
  EXPECT_EQ(schtasks, fs::path(QM_WINROOT) / "System32" / "schtasks.exe");
  ASSERT_TRUE(platform::run_capture(schtasks, {"/End", "/TN", "Quillmere Host"}).ok());
  ASSERT_TRUE(platform::run_capture(platform::resolve_console_program("netsh"),
                                    {"advfirewall", "firewall", "delete", "rule", "name=Quillmere 직접 연결"})
                  .ok());
  EXPECT_EQ(platform::read_file(file("shim.log")).value(),
            "[\"schtasks\",\"/End\",\"/TN\",\"Quillmere Host\"]\n"
            "[\"netsh\",\"advfirewall\",\"firewall\",\"delete\",\"rule\",\"name=Quillmere 직접 연결\"]\n");
}

TEST_F(ConsoleShims, ScheduledTasks) {
  EXPECT_EQ(shim("schtasks", {"/Create", "/TN", "Quillmere Host", "/TR", "q.exe", "/SC", "ONLOGON"}).code, 0);
  EXPECT_EQ(shim("schtasks", {"/Create", "/TN", "Quillmere Host", "/TR", "q.exe", "/SC", "ONLOGON"}).code, 1);
  EXPECT_EQ(shim("schtasks", {"/Run", "/TN", "quillmere host"}).code, 0);
  auto q = shim("schtasks", {"/Query", "/TN", "Quillmere Host", "/FO", "CSV", "/NH"});
  EXPECT_EQ(q.out, "\"\\Quillmere Host\",\"N/A\",\"Running\"\n");
  EXPECT_EQ(shim("schtasks", {"/End", "/TN", "Quillmere Host"}).code, 0);
  EXPECT_EQ(shim("schtasks", {"/Delete", "/TN", "Quillmere Host", "/F"}).code, 0);
  auto missing = shim("schtasks", {"/Query", "/TN", "Quillmere Host", "/FO", "CSV", "/NH"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ERROR: The system cannot find the file specified.\n");
  EXPECT_EQ(shim("schtasks", {"/Delete", "/TN", "Quillmere Host Session", "/F"}).code, 1);
}

TEST_F(ConsoleShims, FirewallRulesLiveInTheirFile) {
  const std::vector<std::string> add = {"advfirewall", "firewall",      "add",           "rule",
                                        "name=Quillmere 직접 연결", "dir=in", "action=allow", "program=/opt/q/quillmere.exe",
                                        "protocol=TCP", "localport=21190", "profile=any"};
  EXPECT_EQ(shim("netsh", add).out, "Ok.\n\n");
  auto rules = platform::read_file(file("firewall.json")).value();
  EXPECT_NE(rules.find("\"localport\": \"21190\""), std::string::npos);
  EXPECT_NE(rules.find("\"program\": \"/opt/q/quillmere.exe\""), std::string::npos);
  const std::vector<std::string> del = {"advfirewall", "firewall", "delete", "rule", "name=Quillmere 직접 연결"};
  EXPECT_EQ(shim("netsh", del).code, 0);
  auto again = shim("netsh", del);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "\nNo rules match the specified criteria.\n\n");
}

TEST_F(ConsoleShims, IcaclsGrantsGroupUsersRecursively) {
  group* users = ::getgrnam("users");
  if (users == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs group users and root";
  auto top = file("Quillmere");
  ASSERT_TRUE(platform::create_dirs(top / "sub", 0755).ok());
  ASSERT_TRUE(platform::write_file_atomic(top / "config.json", "{}", 0600).ok());
  ASSERT_TRUE(platform::write_file_atomic(top / "sub" / "x", "", 0644).ok());
  auto r = shim("icacls", {top.string(), "/grant", "*S-1-5-32-545:(OI)(CI)M", "/T", "/Q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Successfully processed 4 files; Failed processing 0 files\n");
  struct Expect {
    fs::path path;
    unsigned mode;
  } expected[] = {{top, 02775}, {top / "sub", 02775}, {top / "config.json", 0660}, {top / "sub" / "x", 0664}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    struct stat st;
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(st.st_gid, users->gr_gid);
  }
  EXPECT_EQ(shim("icacls", {file("missing").string(), "/grant", "*S-1-5-32-545:(OI)(CI)M"}).code, 2);
}

// A member of the granted group swaps the entries of the tree for links to a root-only file while
// the grant walks it, again and again: the walk changes only what it opened, never a link's target.
TEST_F(ConsoleShims, IcaclsNeverFollowsASwappedLink) {
  // A member of Users, to whom the install's grant gives the folder.
  const group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "needs group users";
  const gid_t users_gid = users->gr_gid;
  auto attacker = test_support::LocalUser::create({"users"});
  if (!attacker) GTEST_SKIP() << "needs root and useradd to run the attack as another account";
  const fs::path secret = file("secret");
  ASSERT_TRUE(platform::write_file_atomic(secret, "root only", 0600).ok());
  const fs::path top = file("shared");
  ASSERT_TRUE(platform::create_dirs(top, 0770).ok());
  ASSERT_EQ(::chown(top.c_str(), 0, users_gid), 0);
  ASSERT_EQ(::chmod(top.c_str(), 02770), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string grant = "*S-1-5-32-545:(OI)(CI)M";

  const pid_t swapper = attacker->start([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (unsigned n = 0; std::chrono::steady_clock::now() < until; ++n) {
      const std::string name = (top / ("f" + std::to_string(n % 16))).string();
      const std::string spare = (top / ".spare").string();
      (void)::unlink(spare.c_str());
      if (n % 2 == 0) {
        if (::symlink(secret.c_str(), spare.c_str()) != 0) continue;
      } else {
        int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) continue;
        ::close(fd);
      }
      (void)::rename(spare.c_str(), name.c_str());
    }
    return 0;
  });
  ASSERT_GE(swapper, 0);
  // The swapper has made its entries before the walks start.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(top / "f15") || fs::is_symlink(top / "f15"); }));
  // A walk that follows links loses this race within a few hundred walks; the rounds are bounded in
  // count and time so that a loaded machine ends the test all the same.
  struct stat st {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0; round < 20'000 && std::chrono::steady_clock::now() < until; ++round) {
    (void)shim("icacls", {top.string(), "/grant", grant, "/T", "/Q"});
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    if ((st.st_mode & 07777) != 0600 || st.st_gid != 0) break;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(ConsoleShims, TasklistRegAndTscon) {
  auto me = fs::read_symlink("/proc/self/exe").filename().string();
  auto list = shim("tasklist", {"/FI", "IMAGENAME eq " + me, "/FO", "CSV", "/NH"});
  EXPECT_NE(list.out.find("\"" + me + "\",\"" + std::to_string(::getpid()) + "\",\"Services\",\"0\","), std::string::npos);
  EXPECT_EQ(shim("tasklist", {"/FI", "IMAGENAME eq no-such-image.exe", "/FO", "CSV", "/NH"}).out,
            "INFO: No tasks are running which match the specified criteria.\n");

  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
  EXPECT_EQ(shim("reg", {"add", key, "/v", "FileSizeLimitInBytes", "/t", "REG_DWORD", "/d", "4294967295", "/f"}).code, 0);
  EXPECT_EQ(platform::Registry::get(platform::Hive::LocalMachine, key.substr(5), "FileSizeLimitInBytes").value(),
            platform::RegValue(std::uint32_t{4294967295u}));
  EXPECT_NE(shim("reg", {"query", key, "/v", "FileSizeLimitInBytes"}).out.find("REG_DWORD    0xffffffff"),
            std::string::npos);
  EXPECT_EQ(shim("reg", {"delete", key, "/v", "FileSizeLimitInBytes", "/f"}).code, 0);
  EXPECT_EQ(shim("reg", {"query", key, "/v", "FileSizeLimitInBytes"}).code, 1);

  platform::wts::SessionInfo console, away;
  console.id = 1;
  away.id = 3;
  away.state = platform::wts::kDisconnected;
  away.user = "alice";
  ASSERT_TRUE(platform::wts::write_session_table({1, {console, away}}).ok());
  EXPECT_EQ(shim("tscon", {"3", "/dest:console"}).code, 0);
  EXPECT_EQ(platform::wts::active_console_session_id(), 3u);
  auto refused = shim("tscon", {"9", "/dest:console"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "Could not connect sessionID 9 to sessionname console, Error code 2\n"
            "Error [2]:The system cannot find the file specified.\n");
}

TEST_F(ConsoleShims, ScOnTheServiceManagerModel) {
  EXPECT_EQ(shim("sc", {"query", "Quillmere"}).out, "[SC] OpenSCManager FAILED 1722:\n\nThe RPC server is unavailable.\n\n");
  fs::permissions(dir_.path(), fs::perms(0755));  // the other user below reaches the socket
  test_support::ScmDaemon daemon(dir_.path() / "scm");
  const std::string bin = "\"" + std::string(QM_TESTSVC) + "\" --exit-code 0";
  EXPECT_EQ(shim("sc", {"create", "Quillmere", "binPath=", bin, "start=", "auto", "DisplayName=", "Quillmere 노드 서비스"}).out,
            "[SC] CreateService SUCCESS\n");
  EXPECT_EQ(shim("sc", {"create", "Quillmere", "binPath=", bin}).code, 1073);
  EXPECT_EQ(shim("sc", {"failure", "Quillmere", "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/5000"}).code,
            0);
  EXPECT_EQ(shim("sc", {"failureflag", "Quillmere", "1"}).code, 0);
  auto qc = shim("sc", {"qc", "Quillmere"});
  EXPECT_NE(qc.out.find("START_TYPE         : 2   AUTO_START"), std::string::npos);
  EXPECT_NE(qc.out.find("DISPLAY_NAME       : Quillmere 노드 서비스"), std::string::npos);
  auto qf = shim("sc", {"qfailure", "Quillmere"});
  EXPECT_NE(qf.out.find("RESET_PERIOD (in seconds)    : 86400"), std::string::npos);
  EXPECT_NE(qf.out.find("FAILURE_ACTIONS              : RESTART -- Delay = 5000 milliseconds.\n"
                        "                                       RESTART -- Delay = 5000 milliseconds.\n"
                        "                                       RESTART -- Delay = 5000 milliseconds.\n"),
            std::string::npos);
  EXPECT_NE(shim("sc", {"failureflag", "Quillmere"}).out.find("FAILURE_ACTIONS_ON_NONCRASH_FAILURES: TRUE"),
            std::string::npos);
  EXPECT_EQ(shim("sc", {"start", "Quillmere"}).code, 0);
  EXPECT_TRUE(test_support::eventually(
      [] { return shim("sc", {"query", "Quillmere"}).out.find("STATE              : 4  RUNNING") != std::string::npos; }));
  EXPECT_EQ(shim("sc", {"start", "Quillmere"}).code, 1056);

  if (::geteuid() == 0) {
    // Another user may query, and nothing else.
    auto as_nobody = [](std::vector<std::string> args) {
      std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       (fs::path(QM_WINROOT) / "System32" / "sc.exe").string()};
      full.insert(full.end(), args.begin(), args.end());
      return platform::run_capture("/usr/bin/setpriv", full).value();
    };
    auto query = as_nobody({"query", "Quillmere"});
    EXPECT_EQ(query.exit_code, 0);
    EXPECT_NE(query.output.find("RUNNING"), std::string::npos);
    auto stop = as_nobody({"stop", "Quillmere"});
    EXPECT_EQ(stop.exit_code, 5);
    EXPECT_EQ(stop.output, "[SC] OpenSCManager FAILED 5:\n\nAccess is denied.\n\n");
  }
  EXPECT_EQ(shim("sc", {"stop", "Quillmere"}).code, 0);
  EXPECT_EQ(shim("sc", {"delete", "Quillmere"}).out, "[SC] DeleteService SUCCESS\n");
  EXPECT_EQ(shim("sc", {"query", "Quillmere"}).code, 1060);
}

}  // namespace
