// Unattended access switched on and off with the built program on the system's own service
// manager, as far as Wine's goes: --install-node installs the program, registers and starts the
// service 'Quillmere', and the service reports through the machine-wide folder and starts its
// screen helper in the console session; --uninstall-node stops and deletes the service.
//
// Two things of Wine's stop the road short of a helper that serves, and the test names them:
// Wine runs services as the signed-in user rather than the system account, so the helper finds it
// lacks the system's rights and ends for the service to start it again that way (which under Wine
// never comes); and Wine gives services the Public profile folder as ProgramData, where every other
// process gets C:\ProgramData, so the installer here is given that folder too (on Windows both are
// the same). The services of a new prefix's first boot get no ProgramData at all: scripts/test boots
// a new prefix a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/unicode.h"
#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "platform/fs_identity.h"
#include "platform/known_folders.h"
#include "platform/os_folders.h"
#include "platform/process.h"
#include "platform/terminal_sessions.h"
#include "service/machine_wide.h"
#include "service/node_service.h"
#include "service/sessions.h"
#include "settings/config_store.h"
#include "support/eventually.h"
#include "support/run_program.h"
#include "support/temp_env.h"
#include "support/wine.h"

namespace {

namespace fs = std::filesystem;

// Two roles of this program when it is started by the test below (a copy of it, so that its
// processes are told from those of tests running beside it): "--host-session", a helper that ends
// after a moment; with QM_STOP_WHILE_CREATING=ms, a node service that keeps creating helpers in its
// session and is stopped after that many milliseconds.
const bool g_role = [] {
  const auto args = platform::own_command_line();
  if (args.size() > 1 && args[1] == "--host-session") {
    ::Sleep(200);
    ::ExitProcess(0);
  }
  const auto stop_after = platform::os::environment("QM_STOP_WHILE_CREATING");
  if (!stop_after) return false;
  std::thread([] {
    const std::uint32_t session = platform::wts::current_session_id().value_or(1);
    for (;;) (void)service::start_in_session(session);
  }).detach();
  ::Sleep(static_cast<DWORD>(std::stoul(*stop_after)));
  (void)service::service_control_handler(1);  // the stop: ends the process
  ::ExitProcess(2);
}();
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path public_folder() {
  wchar_t* path = nullptr;
  fs::path found;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Public, 0, nullptr, &path))) found = path;
  ::CoTaskMemFree(path);
  return found;
}

// The command lines of the processes that run the installed program.
std::vector<std::string> installed_program_runs(const fs::path& target) {
  std::vector<std::string> running;
  auto processes = platform::list_processes();
  if (!processes) return {"(the process list cannot be read)"};
  for (const auto& p : *processes) {
    if (!core::ascii_iequals(p.exe.string(), target.string())) continue;
    std::string line = std::to_string(p.pid);
    for (const auto& arg : p.argv) line += " " + arg;
    running.push_back(line);
  }
  return running;
}

// The node service never ends in the middle of creating a helper: under Wine a process whose
// creator ends meanwhile never runs and never ends (seen as a process of the installed program that
// outlived the uninstall).
TEST(UnattendedOnWine, AStoppedServiceLeavesNoHelperStuckInItsStart) {
  if (!test_support::under_wine()) GTEST_SKIP() << "Wine's way of creating processes";
  test_support::TempDir dir;
  const fs::path copy = dir.path() / "node.exe";
  ASSERT_TRUE(fs::copy_file(platform::program_path(), copy));
  for (int run = 0; run < 10; ++run) {
    platform::SpawnOptions options;
    options.env["QM_STOP_WHILE_CREATING"] = std::to_string(100 + run * 37);
    auto pid = platform::spawn_process(copy, {}, options);
    ASSERT_TRUE(pid.ok());
    EXPECT_EQ(platform::wait_process(*pid).value_or(-1), 0);
  }
  const bool none_left =
      test_support::eventually([&] { return installed_program_runs(copy).empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(none_left) << "helpers stuck in their start: " << ::testing::PrintToString(installed_program_runs(copy));
  for (const std::string& line : installed_program_runs(copy))
    (void)platform::end_process(static_cast<pid_t>(std::stoul(line)), std::chrono::seconds(10));
}

TEST(UnattendedOnWine, InstallStartsTheServiceAndUninstallDeletesIt) {
  if (!test_support::under_wine()) GTEST_SKIP() << "installs a service on this machine: for Wine's prefix only";
  if (!platform::process_is_privileged()) GTEST_SKIP() << "needs an administrator's token";
  const fs::path program_data = public_folder();
  ASSERT_FALSE(program_data.empty());
  const fs::path data = program_data / "Quillmere";
  std::error_code ec;
  fs::remove_all(data, ec);  // an earlier run's folder

  test_support::TempDir dir;
  fakes::DevServer server{{}};
  const api::AuthResponse account = server.add_account("alice@example.com", "pw", "Alice");
  settings::Config config = settings::config_defaults();
  config.server_url = server.url();
  config.session_id = account.session_id;
  config.host_enabled = true;
  config.host_choice_made = true;
  config.owner_key = std::string(40, 'q');
  auto text = settings::config_to_json(config);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(platform::create_dirs(dir.path() / "appdata" / "Quillmere"));
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "appdata" / "Quillmere" / "config.json", *text, 0600));

  platform::SpawnOptions options;
  options.env["APPDATA"] = (dir.path() / "appdata").string();
  options.env["ProgramData"] = program_data.string();
  // The installed program goes to the prefix's own Program Files (Wine sets that variable afresh
  // for every process).
  const fs::path target = platform::program_files_dir().value_or("C:\\Program Files") / "Quillmere" / "quillmere.exe";
  auto run = [&](const char* option) { return test_support::run_program(QM_EXE, {option}, options, dir.path() / "err.txt"); };
  auto log = [&] { return platform::read_file(data / "quillmere.log").value_or(""); };

  const auto installed = run("--install-node");
  ASSERT_EQ(installed.code, 1) << log();
  // The service ran and reported where the installer looks: only the helper did not stay.
  EXPECT_THAT(platform::read_file(data / "install.result").value_or(""),
              StartsWith("노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: "));
  EXPECT_TRUE(platform::read_file(target, {.max_bytes = UINT64_MAX}).value_or("") ==
              platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX}).value_or("-"))
      << "the installed program is this build's";
  EXPECT_EQ(service::node_service_state().state, 4u) << "running";
  EXPECT_THAT(log(), HasSubstr("[host-service] 시작 (하트비트 30초마다, 엔진 직접 연결 포트 21190)"));
  EXPECT_THAT(log(), HasSubstr("[host-session] 사용자 권한으로 실행되어 UAC 화면을 다룰 수 없습니다"));

  const auto uninstalled = run("--uninstall-node");
  EXPECT_EQ(uninstalled.code, 0) << log();
  EXPECT_EQ(platform::read_file(data / "install.result").value_or(""), "OK");
  EXPECT_FALSE(service::node_service_state().found);
  // Nothing of the installed program runs on: the uninstall ends a service that does not stop, and
  // the helper here ended at its start. Whatever is left is named, then ended for the tests after.
  const bool none_left =
      test_support::eventually([&] { return installed_program_runs(target).empty(); }, std::chrono::seconds(30));
  EXPECT_TRUE(none_left) << "still running after the uninstall: " << ::testing::PrintToString(installed_program_runs(target))
                         << "\n" << log();
  if (!none_left) {
    for (const std::string& line : installed_program_runs(target))
      (void)platform::end_process(static_cast<pid_t>(std::stoul(line)), std::chrono::seconds(10));
  }
  fs::remove_all(data, ec);
}

}  // namespace
