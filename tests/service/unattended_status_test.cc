// The status line of unattended access, the log tail and the console-program runner of the
// diagnostics report, over fixture folders.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_util.h"
#include "platform/service_manager.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "service/unattended_status.h"
#include "service_env.h"
#include "support/temp_env.h"
#ifndef _WIN32
#include "support/scm_daemon.h"
#endif

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using service::UnattendedStatus;

class UnattendedStatusText : public ::testing::Test {
 protected:
  void write(const char* name, const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(machine.file(name), text).ok());
  }
  void status_aged(std::uint64_t secs) {
    write("service.status", std::to_string(service::now_stamp(clock) - secs * 1000) + "\n콘솔 세션 1\n호스팅 켜짐");
  }

  service_test::MachineFolders machine;
  test_support::ScopedEnv scm_dir{"QUILLMERE_SCM_DIR", (machine.root() / "no-scm").string()};
  core::FakeClock clock;
};

TEST_F(UnattendedStatusText, RowsInOrder) {
  EXPECT_EQ(service::unattended_status_text(clock),
            (UnattendedStatus{false, "꺼짐 — 로그인한 사람이 있고 이 창이 열려 있을 때만 접속됩니다"}));

  ASSERT_TRUE(service::write_setup_json(machine.file("setup.json")).ok());
  EXPECT_EQ(service::unattended_status_text(clock),
            (UnattendedStatus{false, "설치 표시는 있지만 Windows 서비스 'Quillmere'가 없습니다. '무인 접속 다시 설치'를 누르세요"}));

  // A missing service with a readable report is judged by the report.
  const std::string detail = "콘솔 세션 1 · 호스팅 켜짐";
  struct Case {
    std::uint64_t age;
    bool helper;
    UnattendedStatus expected;
  } cases[] = {
      {90, true, {true, "켜짐 — 노드 서비스가 화면을 보냅니다 · " + detail}},
      {0, false, {false, "노드 서비스 실행 중, 화면 도우미 없음 · " + detail}},
      {91, true, {false, "노드 서비스가 91초째 응답하지 않습니다. '무인 접속 다시 설치'를 누르세요"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    status_aged(c.age);
    if (c.helper) service::write_host_session_alive(clock);
    else fs::remove(machine.file("host-session.alive"));
    EXPECT_EQ(service::unattended_status_text(clock), c.expected);
  }
}

#ifdef _WIN32
// The machine's own service manager: the service made by the test is deleted when it ends.
struct MachineServices {
  ~MachineServices() {
    auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
    if (!manager) return;
    if (auto made = manager->open_service(service::kServiceName, scm::kServiceAllAccess)) (void)made->delete_service();
  }
};
#endif

TEST_F(UnattendedStatusText, StoppedServiceOrNoReport) {
#ifdef _WIN32
  MachineServices services;
#else
  test_support::ScmDaemon daemon{machine.root() / "scm"};
#endif
  ASSERT_TRUE(service::write_setup_json(machine.file("setup.json")).ok());
  auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  scm::ServiceConfig config;
  config.binary_path = "\"/nonexistent/quillmere.exe\" --host-service";
  ASSERT_TRUE(manager->create_service(service::kServiceName, config, scm::kServiceAllAccess).ok());

  // A stopped service wins over a fresh report.
  status_aged(0);
  EXPECT_EQ(service::unattended_status_text(clock),
            (UnattendedStatus{false, "노드 서비스(Windows 서비스 'Quillmere')가 멈춰 있습니다. '무인 접속 다시 설치'를 누르세요"}));
}

TEST(LogTail, LastMatchingLinesFromTheEnd) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "quillmere.log";
  auto keep = [](std::string_view line) { return service::log_tag_filter(line); };
  auto write = [&](const std::string& text) { ASSERT_TRUE(platform::write_file_atomic(log, text).ok()); };

  EXPECT_TRUE(service::last_matching_lines(dir.path() / "missing.log", 8, keep).empty());
  write("");
  EXPECT_TRUE(service::last_matching_lines(log, 8, keep).empty());

  // Fewer than 8: all of them, oldest first; untagged lines never; CR LF and a last line without
  // its line feed.
  write("[host] a\r\n[app] b\nplain\n[pipe] c\n[update] d");
  EXPECT_EQ(service::last_matching_lines(log, 8, keep), (std::vector<std::string>{"[host] a", "[pipe] c", "[update] d"}));

  // Many lines over several read blocks, one line across a block boundary: the last 8 only.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += (i % 3 == 0 ? "[install] line " : "[app] line ") + std::to_string(i) + "\n";
  const std::string long_line = "[host-service] " + std::string(70'000, 'x') + " 끝";
  text += long_line + "\n";
  for (int i = 0; i < 4; ++i) text += "[host-session] tail " + std::to_string(i) + "\n";
  text += "[app] not this\n\n";
  write(text);
  auto lines = service::last_matching_lines(log, 8, keep);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[install] line 19992");
  EXPECT_EQ(lines[2], "[install] line 19998");
  EXPECT_EQ(lines[3], long_line);
  EXPECT_EQ(lines[7], "[host-session] tail 3");

  // Tags are plain substrings anywhere in the line; ill-formed bytes read as U+FFFD.
  write("x [update] \xff y\n");
  EXPECT_EQ(service::last_matching_lines(log, 8, keep), (std::vector<std::string>{"x [update] \xEF\xBF\xBD y"}));
}

TEST(RunCommandOutput, OutputThenErrorsJoinedAtWhiteSpace) {
#ifdef _WIN32
  EXPECT_EQ(service::run_command_output("cmd", {"/c", "echo  a   b& echo.& echo c d 1>&2"}), "a b c d");
#else
  EXPECT_EQ(service::run_command_output("sh", {"-c", "printf ' a \\t b\\n\\n'; printf 'c\\377\\343\\200\\200d' >&2"}),
            "a b c\xEF\xBF\xBD d");  // U+3000 is white space too
#endif

  // A program that cannot be started.
  test_support::TempDir empty;
  test_support::ScopedEnv root("SystemRoot", empty.path().string());
  test_support::ScopedEnv path("PATH", empty.path().string());
  const std::string missing = service::run_command_output("sc", {"query", "Quillmere"});
  EXPECT_TRUE(missing.starts_with("(") && missing.ends_with(")")) << missing;
#ifndef _WIN32
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
#endif
}

}  // namespace
