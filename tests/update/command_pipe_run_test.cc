// The command pipe end to end: the test program pipe_server serves it as the node service will
// (updates applied in its process, service_pipe_command), from a bundle folder whose release store
// the stand-in server serves; the test is the client.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/devserver/dev_server.h"
#include "fakes/devserver/raw_http_server.h"
#include "fakes/release/publish.h"
#include "core/sha256.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "service/command_pipe.h"
#include "support/eventually.h"
#include "support/temp_env.h"
#include "update/pipe_command.h"
#include "update/release_installer.h"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;

class CommandPipeRun : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path bundle = dir.path() / "bundle";
  fs::path server_program = bundle / "pipe_server";
  fs::path store = dir.path() / "store";
  fs::path mark = dir.path() / "successor";
  fakes::DevServer server{{0, "", nullptr}};
  test_support::ScopedEnv pipes{"QUILLMERE_PIPE_DIR", (dir.path() / "pipe").string()};
  test_support::ScopedEnv data{"ProgramData", (dir.path() / "pd").string()};
  test_support::ScopedEnv app_data{"APPDATA", (dir.path() / "ad").string()};
  test_support::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  test_support::ScopedEnv base{"QUILLMERE_DIST_BASE", server.url() + "/dist/"};
  std::optional<pid_t> pid;

  void SetUp() override {
    fs::create_directories(bundle);
    fs::copy_file(QM_PIPE_SERVER, server_program);
    std::ofstream(bundle / "quillmere_ui.exe") << "ui";  // makes the folder a bundle folder
    fs::create_directories(dir.path() / "ad" / "Quillmere");
    std::ofstream(dir.path() / "ad" / "Quillmere" / "config.json") << "{\"server_url\": \"" << server.url() << "\"}";
    server.set_dist_store(store);
  }
  void TearDown() override {
    if (pid) {
      ::kill(*pid, SIGKILL);
      (void)platform::wait_process(*pid);
    }
  }

  void publish(std::uint64_t seq, const std::string& version) {
    fs::path src = dir.path() / ("src" + std::to_string(seq));
    fs::create_directories(src);
    std::ofstream(src / "quillmere.exe") << "program " << version;
    std::ofstream(src / "quillmere_ui.exe") << "ui " << version;
    fakes::PublishOptions p;
    p.src = src;
    p.out = store;
    p.seq = seq;
    p.version = version;
    p.commit = std::string(40, 'c');
    ASSERT_TRUE(fakes::publish(p).ok());
  }
  void start(std::map<std::string, std::optional<std::string>> extra = {}) {
    platform::SpawnOptions o;
    o.env = std::move(extra);
    o.env["QM_SUCCESSOR_MARK"] = mark.string();
    o.env["QUILLMERE_RELAUNCH"] = std::nullopt;
    o.die_with_parent = true;
    auto started = platform::spawn_process(server_program, {}, o);
    ASSERT_TRUE(started.ok());
    pid = *started;
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "pipe" / "QUILLMERE-NP"); }));
  }
  // Waits for the server process to end and gives its exit code.
  int ended() {
    auto code = platform::wait_process(*pid);
    pid.reset();
    return code.value_or(-1);
  }
  core::Status send(const std::string& text) {
    return service::send_pipe_request(service::encode_pipe_request(text));
  }
  std::string log() const { return platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or(""); }
  void wait_for_socket() {
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "pipe" / "QUILLMERE-NP"); }));
  }
};

const std::string kRefused = "노드 서비스가 업데이트에 실패했습니다 (자세한 내용은 quillmere.log)";

TEST_F(CommandPipeRun, CommandsAndAnInstalledUpdate) {
  publish(5, "1.2.3");
  auto installed = update::install_from_channel(bundle, [](const std::string&) {});
  ASSERT_TRUE(installed.ok() && std::holds_alternative<update::Installed>(*installed));
  start({{"QM_PIPE_CHECK_SPACING_MS", "0"}});  // several checks within the minute

  // Nothing new: OK, and no "[update]" line.
  EXPECT_TRUE(service::request_service_update().ok());
  EXPECT_EQ(log().find("[update]"), std::string::npos) << log();
  EXPECT_NE(log().find("[pipe] 창이 업데이트를 맡겼습니다 · 지금 확인합니다\n"), std::string::npos);

  // Only an exact first line "UPDATE" counts; CR LF is accepted.
  for (const std::string text : {"update\nx\ny", "", " UPDATE\n", "UPDATEX"}) {
    SCOPED_TRACE(text);
    wait_for_socket();
    auto refused = send(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kRefused);
  }
  EXPECT_NE(log().find("[pipe] 알 수 없는 명령을 거절했습니다\n"), std::string::npos);
  wait_for_socket();
  EXPECT_TRUE(send("UPDATE\r\n/some/program --tray\n/var/lib/Quillmere").ok());

  // A newer release: OK, the line, and about a second later a successor with the marker.
  publish(6, "1.2.4");
  wait_for_socket();
  EXPECT_TRUE(service::request_service_update().ok());
  EXPECT_NE(log().find("[update] 새 버전 1.2.4 설치됨 · 답한 뒤 다시 시작합니다\n"), std::string::npos) << log();
  EXPECT_EQ(ended(), 0);
  // The successor is not waited for by its parent.
  EXPECT_TRUE(eventually([&] { return platform::read_file(mark).value_or("") == "QUILLMERE_RELAUNCH=1"; }));
  EXPECT_EQ(platform::read_file(bundle / "quillmere.exe").value_or(""), "program 1.2.4");
  // The payload lines are never logged.
  EXPECT_EQ(log().find("/some/program"), std::string::npos);
}

// Any local user may ask as fast as the service answers: within a minute of a check, a request
// gets its answer, with no check and no line of its own.
TEST_F(CommandPipeRun, AFloodOfRequestsRunsOneCheckAMinute) {
  publish(5, "1.2.3");
  auto installed = update::install_from_channel(bundle, [](const std::string&) {});
  ASSERT_TRUE(installed.ok() && std::holds_alternative<update::Installed>(*installed));
  start();
  for (int i = 0; i < 25; ++i) {
    wait_for_socket();
    ASSERT_TRUE(service::request_service_update().ok()) << i;
  }
  wait_for_socket();
  ASSERT_FALSE(send("UPDATEX").ok());  // other commands are answered as ever
  std::size_t checks = 0;
  const std::string text = log();
  for (auto at = text.find("[pipe] 창이 업데이트를 맡겼습니다"); at != std::string::npos;
       at = text.find("[pipe] 창이 업데이트를 맡겼습니다", at + 1))
    ++checks;
  EXPECT_EQ(checks, 1u) << text;

  // The spacing counts from the end of the last check, and a later request gets its answer too.
  core::FakeClock clock;
  std::vector<bool> answers{false, true};
  int ran = 0;
  auto spaced = update::spaced_pipe_command(std::chrono::seconds(60), &clock, [&](const std::string&) {
    return answers[static_cast<std::size_t>(ran++)];
  });
  EXPECT_FALSE(spaced("UPDATE\nx\ny"));
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(spaced("UPDATE\n"));
  EXPECT_EQ(ran, 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(spaced("UPDATE\n"));
  EXPECT_EQ(ran, 2);
}

TEST_F(CommandPipeRun, UnderTheServiceManagerTheServiceEndsWithStatusOne) {
  publish(5, "1.2.3");
  start({{"QM_AS_SERVICE_MANAGER", "1"}});
  EXPECT_TRUE(service::request_service_update().ok());
  EXPECT_EQ(ended(), 1);
  EXPECT_NE(log().find("[update] 서비스를 새 버전으로 다시 시작합니다 (Windows가 5초 뒤 시작)\n"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(mark));
}

// The service takes the server road by the rule every process follows: a file not signed by the
// release key the build trusts is refused before anything is written, whatever the service's own
// file carries (here none).
TEST_F(CommandPipeRun, ServiceTakesOnlyAReleaseSignedFile) {
  const std::string offered = fakes::served_program("new program", "9.0", std::nullopt);
  std::ofstream(dir.path() / "offered.exe") << offered;
  server.set_update_channel("release",
                            "{\"so_name\":\"quillmere.exe\",\"hash\":\"" + core::sha256_hex(offered) + "\",\"version\":\"9.0\"}",
                            dir.path() / "offered.exe");
  const std::string before = platform::read_file(server_program, {std::uint64_t{1} << 30, true}).value();
  start({{"QUILLMERE_DIST_BASE", fakes::closed_loopback_url() + "/"}});
  auto refused = service::request_service_update();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kRefused);
  EXPECT_NE(log().find("[update] 배포 저장소에 닿지 않아 서버로 확인합니다 ("), std::string::npos) << log();
  EXPECT_NE(log().find("[update] 오류 [-1202] 새 파일의 디지털 서명이 지금 프로그램과 달라 설치하지 않았습니다\n"),
            std::string::npos)
      << log();
  EXPECT_TRUE(platform::read_file(server_program, {std::uint64_t{1} << 30, true}).value() == before);
  for (const auto& entry : fs::directory_iterator(bundle)) EXPECT_FALSE(entry.path().string().ends_with(".new"));
}

}  // namespace
