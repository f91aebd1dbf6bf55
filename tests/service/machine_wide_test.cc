#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_util.h"
#include "platform/service_manager.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service_env.h"
#include "support/scm_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using service::NodeServiceState;

TEST(MachineWide, SetupJsonMarker) {
  EXPECT_EQ(service::kSetupJsonContent.size(), 25u);
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {std::string(service::kSetupJsonContent), true},
      {"{\"other\": [1, {\"a\": null}], \"useProgramData\": true}", true},
      {"{\"useProgramData\": false}", false},
      {"{\"useProgramData\": \"true\"}", false},
      {"{\"useProgramData\": 1}", false},
      {"{}", false},
      {"[true]", false},
      {"{\"useProgramData\": true} trailing", false},
      {"{\"useProgramData\": true}{}", false},
      {"{\"useProgramData\": true, \"useProgramData\": true}", false},
      {"\xEF\xBB\xBF{\"useProgramData\": true}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(service::read_use_program_data(c.text), c.on);
  }
}

class MachineWideMode : public ::testing::Test {
 protected:
  void make_file(const fs::path& path) {
    ASSERT_TRUE(platform::create_dirs(path.parent_path()).ok());
    ASSERT_TRUE(platform::write_file_atomic(path, "{}").ok());
  }
  void register_service() {
    auto m = scm::ManagerHandle::open(scm::kManagerAllAccess);
    ASSERT_TRUE(m.ok());
    scm::ServiceConfig c;
    c.binary_path = "\"/nonexistent/quillmere.exe\" --host-service";
    ASSERT_TRUE(m->create_service(service::kServiceName, c, scm::kServiceAllAccess).ok());
  }

  service_test::MachineFolders machine_;
  test_support::ScmDaemon daemon_{machine_.root() / "scm"};
};

TEST_F(MachineWideMode, MarkerOrInstalledFilesWithTheService) {
  const auto marker = service::setup_json_path().value();
  EXPECT_EQ(marker, machine_.file("setup.json"));
  EXPECT_FALSE(service::machine_wide_mode());

  // The installer's marker alone turns the mode on, service or not.
  ASSERT_TRUE(service::write_setup_json(marker).ok());
  EXPECT_EQ(platform::read_file(marker).value(), service::kSetupJsonContent);
  EXPECT_TRUE(service::machine_wide_mode());

  // Otherwise config.json, the installed program and the service must all be there.
  ASSERT_TRUE(platform::write_file_atomic(marker, "{\"useProgramData\": false}").ok());
  make_file(machine_.file("config.json"));
  make_file(service::installed_exe_path().value());
  EXPECT_FALSE(service::machine_wide_mode());  // no service
  EXPECT_EQ(service::node_service_state(), (NodeServiceState{false, 0}));
  register_service();
  EXPECT_EQ(service::node_service_state(), (NodeServiceState{true, scm::kStopped}));
  EXPECT_TRUE(service::machine_wide_mode());

  fs::remove(service::installed_exe_path().value());
  fs::create_directory(service::installed_exe_path().value());  // a folder of that name is no file
  EXPECT_FALSE(service::machine_wide_mode());
}

// Unattended access stays on while the service is installed and may start, running or not; a
// disabled or deleted service turns it off.
TEST_F(MachineWideMode, TheNodeServiceIsEnabledUntilDisabledOrDeleted) {
  EXPECT_FALSE(service::node_service_enabled());
  register_service();
  EXPECT_TRUE(service::node_service_enabled());  // stopped, not disabled
  auto m = scm::ManagerHandle::open(scm::kManagerAllAccess);
  ASSERT_TRUE(m.ok());
  auto node = m->open_service(service::kServiceName, scm::kServiceAllAccess);
  ASSERT_TRUE(node.ok());
  scm::ServiceConfig config = node->query_config().value();
  config.start_type = scm::kDisabled;
  ASSERT_TRUE(node->change_config(config).ok());
  EXPECT_FALSE(service::node_service_enabled());
  config.start_type = scm::kAutoStart;
  ASSERT_TRUE(node->change_config(config).ok());
  EXPECT_TRUE(service::node_service_enabled());
  ASSERT_TRUE(node->delete_service().ok());
  EXPECT_FALSE(service::node_service_enabled());
}

TEST_F(MachineWideMode, NoProgramDataMeansNoMarkerAndNoMachineConfig) {
  register_service();
  test_support::ScopedEnv unset("ProgramData", std::string());  // set but empty: no folder
  EXPECT_FALSE(service::setup_json_path().has_value());
  EXPECT_FALSE(service::machine_wide_mode());
}

TEST_F(MachineWideMode, OtherUsersMayOnlyQueryTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  register_service();
  fs::permissions(machine_.root(), fs::perms(0755));
  // A child as uid 65534 asks; it reports through its exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    if (service::node_service_state() != NodeServiceState{true, scm::kStopped}) ::_exit(11);
    if (scm::ManagerHandle::open(scm::kManagerAllAccess).code() != platform::winerr::kAccessDenied) ::_exit(12);
    auto m = scm::ManagerHandle::open(scm::kManagerConnect);
    if (!m || m->open_service(service::kServiceName, scm::kServiceAllAccess).code() != platform::winerr::kAccessDenied)
      ::_exit(13);
    if (service::service_transition(scm::kRunning)) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MachineWide, WithoutAManagerNothingIsFound) {
  test_support::TempDir dir;
  test_support::ScopedEnv scm_dir("QUILLMERE_SCM_DIR", (dir.path() / "scm").string());
  EXPECT_EQ(service::node_service_state(), (NodeServiceState{false, 0}));
  core::FakeClock clock;
  EXPECT_FALSE(service::service_transition(scm::kRunning, clock));
  EXPECT_EQ(clock.slept().count(), 0);
}

TEST(MachineWide, ReadConfigFileAppliesNoDefaults) {
  test_support::TempDir dir;
  auto file = dir.path() / "config.json";
  EXPECT_FALSE(service::read_config_file(file).has_value());
  ASSERT_TRUE(platform::write_file_atomic(file, "{\"session_id\": \"s1\", ").ok());
  EXPECT_FALSE(service::read_config_file(file).has_value());
  ASSERT_TRUE(platform::write_file_atomic(file, "{\"session_id\": \"s1\", \"server_url\": \"x\"}").ok());
  auto config = service::read_config_file(file);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->session_id, "s1");
  EXPECT_EQ(config->server_url, "x");  // not normalised
}

}  // namespace
