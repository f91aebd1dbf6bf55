// Unattended access switched on and off with the built program: --install-node in a temporary
// machine (service manager model, session table whose console is a private X server with colour
// bars, registry and console models), a probe of the screen the installed service's helper
// serves, a second install, --uninstall-node, and an install whose settings have hosting off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/terminal_sessions.h"
#include "service/install_node.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "settings/config_store.h"
#include "support/eventually.h"
#include "support/png_file.h"
#include "support/run_program.h"
#include "support/scm_daemon.h"
#include "support/temp_env.h"
#include "support/xvfb.h"
#include "../service_env.h"
#include "support/x11_pattern.h"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using test_support::eventually;
using test_support::ScopedEnv;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool near_colour(std::uint32_t actual, std::uint32_t expected) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>(actual >> shift & 0xff) - static_cast<int>(expected >> shift & 0xff)) > 24)
      return false;
  return true;
}

class UnattendedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(console_x_.display().empty());
    Display* d = XOpenDisplay(console_x_.display().c_str());
    ASSERT_NE(d, nullptr);
    test_support::draw_test_pattern(d);
    XCloseDisplay(d);

    platform::wts::SessionInfo console;
    console.id = 1;
    console.user = "alice";
    console.display = console_x_.display();
    ASSERT_TRUE(platform::wts::write_session_table({1, {console}}).ok());

    // The signed-in user's own settings, which the install makes machine-wide.
    const api::AuthResponse account = server_.add_account("alice@example.com", "pw", "Alice");
    settings::Config config = settings::config_defaults();
    config.server_url = server_.url();
    config.session_id = account.session_id;
    config.host_enabled = true;
    config.host_choice_made = true;
    config.owner_key = owner_key_;
    auto text = settings::config_to_json(config);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(platform::create_dirs(appdata_dir() / "Quillmere"));
    ASSERT_TRUE(platform::write_file_atomic(appdata_dir() / "Quillmere" / "config.json", *text, 0600));
    ASSERT_TRUE(platform::write_file_atomic(dir_.path() / "key.txt", owner_key_));
    scm_.emplace(dir_.path() / "scm");
  }

  void TearDown() override {
    if (scm_) scm_->stop();
    // Screen helpers outlive the service, as they do under Windows.
    for (const pid_t pid : screen_helpers()) ::kill(pid, SIGKILL);
  }

  fs::path appdata_dir() const { return dir_.path() / "appdata"; }
  fs::path target() const { return machine_.root() / "Program Files" / "Quillmere" / "quillmere.exe"; }
  std::string log() const { return platform::read_file(machine_.file("quillmere.log")).value_or(""); }
  std::string result() const { return platform::read_file(service::install_result_path()).value_or("(none)"); }
  test_support::RunResult run(const std::string& option) {
    return test_support::run_program(QM_EXE, {option}, {}, dir_.path() / "err.txt");
  }
  // The screen helpers of the installed program.
  std::vector<pid_t> screen_helpers() const {
    std::vector<pid_t> pids;
    if (auto processes = platform::list_processes())
      for (const auto& p : *processes)
        if (p.argv.size() == 2 && p.argv[0] == target().string() && p.argv[1] == "--host-session") pids.push_back(p.pid);
    return pids;
  }
  bool listening_on_direct_port() const {
    auto text = platform::read_file("/proc/net/tcp");
    // Local address column "0100007F:52C6" or "00000000:52C6" (21190), state 0A (listen).
    return text && (text->find(":52C6 00000000:0000 0A") != std::string::npos);
  }

  test_support::TempDir dir_;
  service_test::MachineFolders machine_;
  ScopedEnv appdata_{"APPDATA", appdata_dir().string()};
  ScopedEnv sessions_{"QUILLMERE_SESSIONS_FILE", (dir_.path() / "sessions.json").string()};
  ScopedEnv system_root_{"SystemRoot", std::string(QM_WINROOT)};
  ScopedEnv registry_{"QUILLMERE_REGISTRY_DIR", (dir_.path() / "registry").string()};
  ScopedEnv shim_log_{"QUILLMERE_SHIM_LOG", (dir_.path() / "shim.log").string()};
  ScopedEnv pipe_{"QUILLMERE_PIPE_DIR", (dir_.path() / "pipe").string()};
  ScopedEnv tasks_{"QUILLMERE_TASKS_FILE", (dir_.path() / "tasks.json").string()};
  ScopedEnv firewall_{"QUILLMERE_FIREWALL_FILE", (dir_.path() / "firewall.json").string()};
  ScopedEnv scm_dir_{"QUILLMERE_SCM_DIR", (dir_.path() / "scm").string()};
  test_support::Xvfb console_x_;
  fakes::DevServer server_{{}};
  std::string owner_key_ = std::string(40, 'q');
  std::optional<test_support::ScmDaemon> scm_;
};

// The last line of `log` that starts with `tag`.
std::string last_line_tagged(const std::string& log, const std::string& tag) {
  std::istringstream lines(log);
  std::string line, last;
  while (std::getline(lines, line))
    if (line.rfind(tag, 0) == 0) last = line;
  return last;
}

TEST_F(UnattendedRun, InstallServesTheConsoleSurvivesACrashAndAReinstallUninstallEndsTheHelperHostingOffIsReported) {
  auto installed = run("--install-node");
  ASSERT_EQ(installed.code, 0) << log() << platform::read_file(dir_.path() / "scm" / "scmd.log").value_or("");
  EXPECT_EQ(result(), "OK");
  EXPECT_EQ(platform::read_file(target(), {.max_bytes = UINT64_MAX}).value(),
            platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value());
  EXPECT_EQ(::access(target().c_str(), X_OK), 0);
  EXPECT_EQ(platform::read_file(machine_.file("setup.json")).value().size(), 25u);
  // The installed service and its helper write to the same log meanwhile: the install's own last
  // line is the one that counts.
  EXPECT_EQ(last_line_tagged(log(), "[install] "), "[install] 무인 접속 설치 완료: Windows 서비스가 부팅 때부터 화면을 보냅니다 (확인됨)")
      << log();
  EXPECT_THAT(platform::read_file(dir_.path() / "shim.log").value_or(""),
              HasSubstr("[\"icacls\",\"" + machine_.data_dir().string() +
                        "\",\"/grant\",\"quillmere:(OI)(CI)M\",\"/T\",\"/Q\"]\n"));
  auto limit = platform::Registry::get(platform::Hive::LocalMachine, service::kWebClientKey,
                                       service::kFileSizeLimitValue);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(*limit, platform::RegValue(std::uint32_t{0xFFFFFFFF}));

  // The owner key opens the screen the helper serves: the console's colour bars.
  const fs::path picture = dir_.path() / "direct.png";
  auto probe = test_support::run_program(QM_EXE,
                                         {"--probe", "127.0.0.1", "--secret-file", (dir_.path() / "key.txt").string(),
                                          "--out", picture.string(), "--hold", "1"},
                                         {}, dir_.path() / "probe-err.txt");
  ASSERT_EQ(probe.code, 0) << probe.out << log();
  auto png = test_support::read_png(picture);
  ASSERT_TRUE(png.ok);
  for (const auto& bar : test_support::kPatternBars) EXPECT_PRED2(near_colour, png.rgb_at(bar.x + 80, 360), bar.rgb);

  // The service crashes: the manager restarts it about 5 s later, and the helper serves on
  // meanwhile; the restarted service finds it alive and starts no other.
  const std::string ended = "[host-session] 무인 접속이 꺼져 화면 도우미를 끝냅니다\n";
  auto count = [&](const std::string& line) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  const std::vector<pid_t> helpers = screen_helpers();
  ASSERT_EQ(helpers.size(), 1u);
  {
    auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
    ASSERT_TRUE(manager.ok());
    auto node = manager->open_service(service::kServiceName, scm::kServiceAllAccess);
    ASSERT_TRUE(node.ok());
    const std::uint32_t crashed = node->query_status()->process_id;
    ASSERT_NE(crashed, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(crashed), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
      auto status = node->query_status();
      return status && status->current_state == scm::kRunning && status->process_id != crashed;
    }));
    // Two passes of the restarted service's launcher (5 s each) find the helper alive.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_EQ(screen_helpers(), helpers);
    EXPECT_TRUE(listening_on_direct_port());
    EXPECT_EQ(count(ended), 0u) << log();
  }

  // A second install stops the service and replaces the program: the stopped service's helper
  // ends with it, and the helper that the install saw come up, and that serves afterwards, is the
  // new service's, from the new program file.
  {
    auto again = run("--install-node");
    ASSERT_EQ(again.code, 0) << log();
    const std::vector<pid_t> now = screen_helpers();
    ASSERT_EQ(now.size(), 1u) << log();
    EXPECT_NE(now, helpers);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + std::to_string(now[0]) + "/exe", ec), target(), ec));
    EXPECT_THAT(log(), HasSubstr("[install] 화면 도우미(PID " + std::to_string(helpers[0]) + ")는 멈춘 서비스의 것이어서 끝냅니다\n"));
    EXPECT_TRUE(eventually([&] { return listening_on_direct_port(); }));
  }

  // Switched off, unattended access ends the helper before the uninstall returns, and the helper
  // has said why.
  auto uninstalled = run("--uninstall-node");
  EXPECT_EQ(uninstalled.code, 0) << log();
  EXPECT_EQ(result(), "OK");
  EXPECT_TRUE(screen_helpers().empty());
  EXPECT_EQ(count(ended), 1u) << log();
  EXPECT_FALSE(service::node_service_state().found);
  EXPECT_FALSE(fs::exists(machine_.file("setup.json")));
  EXPECT_TRUE(eventually([&] { return !listening_on_direct_port(); }));
  for (const fs::path& kept : {target(), machine_.file("config.json"), machine_.file("quillmere.log"),
                               service::service_status_path()})
    EXPECT_TRUE(fs::exists(kept)) << kept;

  // Hosting off in the settings the install finds first: the service runs, its helper never
  // comes, and the previous program stays beside the new one.
  settings::Config off = service::read_config_file(machine_.file("config.json")).value();
  off.host_enabled = false;
  ASSERT_TRUE(settings::save_machine_config(off).ok());
  auto refused = run("--install-node");
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(result(), StartsWith("노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: "));
  EXPECT_THAT(result(), EndsWith(" · 호스팅 꺼짐"));
  EXPECT_TRUE(fs::exists(target().string() + ".tmp2"));
  EXPECT_EQ(service::node_service_state().state, scm::kRunning);
}

}  // namespace
