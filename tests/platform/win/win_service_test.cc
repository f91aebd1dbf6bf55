// The service control manager on Windows: a service of this test program, made, configured,
// started, stopped and deleted through the real manager.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core/unicode.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "support/wine.h"

namespace {

namespace scm = platform::scm;

// Started by the manager as "<program> --qm-test-service NAME": runs as that service until
// stopped, then ends the process.
const bool g_service = [] {
  const auto args = platform::own_command_line();
  if (args.size() < 3 || args[1] != "--qm-test-service") return false;
  static std::atomic<bool> stop{false};
  const std::string name = args[2];
  const auto status = scm::start_service_ctrl_dispatcher(name, [name](const std::vector<std::string>&) {
    auto handle = scm::register_service_ctrl_handler(name, [](std::uint32_t control) -> std::uint32_t {
      if (control == scm::kControlStop) {
        stop = true;
        return 0;
      }
      return control == scm::kControlInterrogate ? 0 : platform::winerr::kCallNotImplemented;
    });
    if (!handle) return;
    scm::ServiceStatus s;
    s.current_state = scm::kRunning;
    s.controls_accepted = scm::kAcceptStop;
    (void)scm::set_service_status(*handle, s);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.current_state = scm::kStopped;
    s.controls_accepted = 0;
    s.win32_exit_code = scm::started_by_service_manager() ? 0 : 1;
    (void)scm::set_service_status(*handle, s);
  });
  ::ExitProcess(status.ok() ? 0 : 2);
}();

// Waits (at most 20 s) for the service to reach `state`.
bool reaches(const scm::ServiceHandle& service, std::uint32_t state) {
  for (int i = 0; i < 2000; ++i) {
    auto status = service.query_status();
    if (status && status->current_state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A fresh service of this program (a unique name: the prefix outlives test runs), stopped and
// deleted at the end of the test.
struct TestService {
  TestService() {
    name = "QuillmereTest" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
    config.binary_path = "\"" + core::path_utf8(platform::program_path()) + "\" --qm-test-service " + name;
    config.display_name = "Quillmere 시험 " + name;
    auto opened = scm::ManagerHandle::open(scm::kManagerAllAccess);
    if (!opened) return;
    manager.emplace(*opened);
    auto made = manager->create_service(name, config, scm::kServiceAllAccess);
    if (made) service.emplace(*made);
  }
  ~TestService() {
    if (!service) return;
    (void)service->control(scm::kControlStop);
    (void)service->delete_service();
  }
  std::string name;
  scm::ServiceConfig config;
  std::optional<scm::ManagerHandle> manager;
  std::optional<scm::ServiceHandle> service;
};

TEST(WinServiceManager, MakeConfigureStartStopAndDelete) {
  TestService t;
  ASSERT_TRUE(t.service);
  const auto& service = *t.service;
  EXPECT_EQ(t.manager->create_service(t.name, t.config, scm::kServiceAllAccess).code(), platform::winerr::kServiceExists);

  const auto read = service.query_config();
  ASSERT_TRUE(read.ok()) << read.code();
  EXPECT_EQ(read->binary_path, t.config.binary_path);
  EXPECT_EQ(read->display_name, t.config.display_name);
  EXPECT_EQ(read->start_type, scm::kDemandStart);
  ASSERT_TRUE(service.set_description("원격 접속 노드").ok());
  const auto description = service.query_description();
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(*description, "원격 접속 노드");

  ASSERT_TRUE(service.start().ok());
  ASSERT_TRUE(reaches(service, scm::kRunning));
  EXPECT_NE(service.query_status()->process_id, 0u);
  EXPECT_EQ(service.start().code(), platform::winerr::kServiceAlreadyRunning);
  ASSERT_TRUE(service.control(scm::kControlStop).ok());
  ASSERT_TRUE(reaches(service, scm::kStopped));
  EXPECT_EQ(service.query_status()->win32_exit_code, 0u);  // the service saw the manager as its parent
  EXPECT_EQ(service.control(scm::kControlStop).code(), platform::winerr::kServiceNotActive);

  ASSERT_TRUE(service.delete_service().ok());
  EXPECT_EQ(t.manager->open_service(t.name, scm::kServiceQueryStatus).code(), platform::winerr::kServiceDoesNotExist);
  t.service.reset();
}

TEST(WinServiceManager, FailureActionsAndTheirFlagReadBack) {
  QM_SKIP_UNDER_WINE("query of SERVICE_CONFIG_FAILURE_ACTIONS or its flag (ERROR_INVALID_LEVEL)");
  TestService t;
  ASSERT_TRUE(t.service);
  scm::FailureActions actions;
  actions.reset_period_s = 86400;
  actions.actions = {{scm::kActionRestart, 5000}, {scm::kActionRestart, 5000}};
  ASSERT_TRUE(t.service->set_failure_actions(actions).ok());
  const auto read = t.service->query_failure_actions();
  ASSERT_TRUE(read.ok()) << read.code();
  EXPECT_EQ(read->reset_period_s, 86400u);
  EXPECT_EQ(read->actions, actions.actions);
  ASSERT_TRUE(t.service->set_failure_actions_flag(true).ok());
  const auto flag = t.service->query_failure_actions_flag();
  EXPECT_TRUE(flag.ok() && *flag);
}

// Started from a test, not by the manager: no dispatcher can connect.
TEST(WinServiceManager, DispatcherOutsideTheManagerFails) {
  EXPECT_FALSE(scm::started_by_service_manager());
  EXPECT_EQ(scm::start_service_ctrl_dispatcher("x", [](const auto&) {}).code(),
            platform::winerr::kFailedServiceControllerConnect);
  EXPECT_FALSE(scm::register_service_ctrl_handler("x", [](std::uint32_t) { return 0u; }).ok());
}

}  // namespace
