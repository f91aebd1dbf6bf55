// Runs the real program file with command lines and checks what each mode prints and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/xvfb.h"
#endif

#include "fakes/devserver/dev_server.h"
#include "core/unicode.h"
#include "platform/descriptors.h"
#include "platform/file_util.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/eventually.h"
#include "support/message_boxes.h"
#include "support/run_program.h"
#include "support/temp_env.h"
#include "support/wine.h"

namespace {

namespace fs = std::filesystem;

using test_support::RunResult;

class Dispatch : public ::testing::Test {
 protected:
  test_support::TempDir dir;
#ifdef _WIN32
  // The drive share's and the missing app's boxes, which Windows shows to whoever started them.
  test_support::MessageBoxCloser boxes{{L"Quillvault", L"Quillmere"}};
#endif

  platform::SpawnOptions env() {
    platform::SpawnOptions o;
    o.env["ProgramData"] = (dir.path() / "pd").string();
    o.env["APPDATA"] = (dir.path() / "ad").string();
    o.env["LOCALAPPDATA"] = (dir.path() / "lad").string();
    o.env["TMPDIR"] = dir.path().string();
    o.env["QUILLMERE_REGISTRY_DIR"] = (dir.path() / "reg").string();
    o.env["COMPUTERNAME"] = "TEST-PC";
    o.env["XDG_DATA_HOME"] = (dir.path() / "share").string();
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    return o;
  }

  RunResult run(const std::vector<std::string>& args, platform::SpawnOptions o, const fs::path& exe = QM_EXE) {
    return test_support::run_program(exe, args, std::move(o), dir.path() / "stderr.txt");
  }
  RunResult run(const std::vector<std::string>& args) { return run(args, env()); }
};

TEST_F(Dispatch, ModeTable) {
  fs::create_directories(dir.path() / "shared");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact standard output
    std::string err;  // a part of standard error
  };
  const std::string na = ": not available in this build";
  const Case cases[] = {
      // Table order wins over position: --view is looked for before --cctv-snapshot. No server
      // answers here, so the node is not found; --view as the last argument names no node.
      {{"--cctv-snapshot", "--view", "N1"}, 1, "", "노드를 목록에서 찾을 수 없습니다: N1\n"},
      {{"--view"}, 1, "", "노드를 목록에서 찾을 수 없습니다: \n"},
#ifndef _WIN32
      // Nobody signed in here, and no service manager runs: both fail at once, and the install
      // still raises the WebDAV limit.
      {{"--lock-session", "--install-node"},
       1,
       "[install] Quillvault: 클라우드 드라이브에서 4GB까지의 파일을 열 수 있게 했습니다\n"
       "[install] 무인 접속 설치 실패: 먼저 Quillmere에 로그인하세요\n",
       ""},
      {{"--uninstall-node"}, 1, "[install] 무인 접속 끄기 실패: 서비스 관리자를 열지 못했습니다\n", ""},
#endif
      {{"--drive-connect", "Google"}, 2, "사용법: quillmere.exe --drive-connect google|onedrive\n", ""},
      {{"--drive-connect"}, 2, "사용법: quillmere.exe --drive-connect google|onedrive\n", ""},
      {{"--provision", "a", "b"}, 1, "", "사용법: quillmere --provision <서버 주소> <팀> <노드 등록 키> [--per-computer]"},
      {{"--drive-share"}, 1, "'' 폴더가 없습니다\n", ""},
      {{"--drive-share", (dir.path() / "nope").string()}, 1, "'" + (dir.path() / "nope").string() + "' 폴더가 없습니다\n", ""},
      {{"--drive-share", " \"" + (dir.path() / "shared").string() + "\" "},
       0,
       "'shared' 폴더를 Quillvault로 공유했습니다.\n\n이 계정의 다른 컴퓨터에서 Quillvault → Quill 노드 → TEST-PC 에 곧 "
       "나타납니다.\n",
       ""},
      // A link that carries app_silent=1 is a link, not the service mode; without a UI program the
      // normal start ends with 3.
      {{"quillmere://x?app_silent=1"}, 3, "[app] Quillmere 앱(quillmere_ui.exe)을 찾을 수 없습니다.\n\nQuillmere 설치 묶음의 install.cmd 로 다시 설치하세요.\n", ""},
      {{"--screenshot"}, 3, "[app] Quillmere 앱(quillmere_ui.exe)을 찾을 수 없습니다.\n\nQuillmere 설치 묶음의 install.cmd 로 다시 설치하세요.\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.err));
  }
  // --update-check comes before --host-service; the default server is not reachable here.
  RunResult check = run({"--update-check", "--host-service"});
  EXPECT_EQ(check.code, 1);
  EXPECT_THAT(check.out, ::testing::EndsWith("오류 [-1206] Connection Failed\n"));
  // The log got the hand-over line too.
  EXPECT_THAT(platform::read_file(dir.path() / "pd" / "Quillmere" / "quillmere.log").value_or(""),
              ::testing::HasSubstr("[app] Quillmere 앱(quillmere_ui.exe)을 찾을 수 없습니다."));
}

TEST_F(Dispatch, RegisterStartMenuMakesTheShortcutsOnce) {
#ifdef _WIN32
  QM_SKIP_UNDER_WINE("PowerShell, which makes the shortcuts");
#endif
  RunResult first = run({"--register-start-menu"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "시작 메뉴에 등록함\n");
  RunResult again = run({"--register-start-menu"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "이미 등록됨\n");
}

// The node registration key never shows in the process list, which every local user can read:
// given as an argument it is wiped at start, from the command line the system shows others too,
// also when it needed quotes or escapes there; on Windows the console side (quillmere.com) wipes
// it from its own line and hands it to the program, which registers with it.
TEST_F(Dispatch, ProvisionKeyStaysOffTheProcessList) {
  // A server that takes the connection and never answers keeps the registration waiting.
  core::UniqueFd listener(platform::sock::open(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<fs::path> programs{QM_EXE};
#ifdef _WIN32
  programs.push_back(fs::path(QM_EXE).replace_extension(".com"));
#endif
  // The secret part of each key is "Zq81pXw"; the others need quotes, or a quote escaped.
  for (const std::string key : {"node-key-Zq81pXw", "node key Zq81pXw", "node\"key Zq81pXw\\"})
    for (const auto& program : programs) {
      SCOPED_TRACE(core::path_utf8(program.filename()) + " " + key);
      auto pid = platform::spawn_process(program, {"--provision", server, "lab", key, "--per-computer"}, env());
      ASSERT_TRUE(pid.ok());
      ASSERT_TRUE(platform::sock::wait_ready(listener.get(), false, std::chrono::seconds(60)).ok())
          << "the registration never reached the server";
      core::UniqueFd connection(platform::sock::accept(listener.get()));
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos &&
             platform::sock::wait_ready(connection.get(), false, std::chrono::seconds(60)).ok()) {
        const long n = platform::sock::recv(connection.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_THAT(request, ::testing::HasSubstr("X-Machine-Key: " + key + "\r\n"));
      std::string lines;
      // This test's programs: the server's address names them.
      std::vector<pid_t> provisioning;
      if (auto processes = platform::list_processes())
        for (const auto& p : *processes) {
          std::string line;
          for (const auto& arg : p.argv) line += arg + " ";
          if (line.find("--provision " + server + " ") == std::string::npos) continue;
          provisioning.push_back(p.pid);
          lines += line + "\n";
        }
      EXPECT_EQ(provisioning.size(), program == QM_EXE ? 1u : 2u) << lines;
      EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("Zq81pXw")));
      for (pid_t p : provisioning) (void)platform::end_process(p, std::chrono::seconds(10));
      (void)platform::end_process(*pid, std::chrono::seconds(10));
    }
}

#ifndef _WIN32
// Linux only: the key comes through the shell.
TEST_F(Dispatch, ProvisionKeyFromTheEnvironmentOrStandardInput) {
  const std::string key = "node-key-Zq81pXw";
  fakes::DevServer server({});
  server.add_account("owner@x", "pw", "Owner");
  server.add_team("lab", key, "owner@x");
  auto by_env = env();
  by_env.env["QUILLMERE_PROVISION_KEY"] = key;
  RunResult r = run({"--provision", server.url(), "lab", "--per-computer"}, by_env);
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  // Standard input from a file, through the shell.
  auto from_file = [&](const std::string& text) {
    std::ofstream(dir.path() / "key.txt") << text;
    return run({"-c", "exec \"$0\" --provision \"$1\" lab - < \"$2\"", QM_EXE, server.url(),
                (dir.path() / "key.txt").string()},
               env(), "/bin/sh");
  };
  r = from_file(key + "\n");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::size_t registrations = 0;
  for (const auto& request : server.requests()) {
    if (request.path() != "/teams/lab/machines") continue;
    ++registrations;
    EXPECT_EQ(request.header("X-Machine-Key"), key);
  }
  EXPECT_EQ(registrations, 2u);
  // Neither form, nor an empty line, is taken for a key when there is none.
  EXPECT_EQ(from_file("\n").code, 1);
  EXPECT_EQ(run({"--provision", server.url(), "lab", "--per-computer"}).code, 1);
}
#endif

#ifdef _WIN32
// Folder and user names in Korean with spaces: the program in such a folder, the profile folders
// of such a user. Every file lands where its UTF-8 name says (the settings with their lock, a
// snapshot, a screenshot), and no folder of another name (the name read through the code page)
// appears.
TEST_F(Dispatch, KoreanFolderAndProfileNamesWork) {
  const fs::path root = dir.path() / core::utf8_path("사용자 폴더");
  const fs::path program = root / "Quillmere 1" / "quillmere.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(QM_EXE, program);
  const fs::path profile = root / core::utf8_path("프로필 김철수");
  const fs::path shared = root / core::utf8_path("공유 폴더");
  fs::create_directories(shared);
  auto o = env();
  o.env["APPDATA"] = core::path_utf8(profile / "AppData" / "Roaming");
  o.env["LOCALAPPDATA"] = core::path_utf8(profile / "AppData" / "Local");
  o.env["ProgramData"] = core::path_utf8(root / "ProgramData");

  RunResult shared_run = run({"--drive-share", core::path_utf8(shared)}, o, program);
  EXPECT_EQ(shared_run.code, 0) << shared_run.out << shared_run.err;
  const fs::path config = profile / "AppData" / "Roaming" / "Quillmere" / "config.json";
  EXPECT_NE(platform::read_file(config).value_or("").find("공유 폴더"), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(config) += ".lock")) << "the settings were saved without their lock";

  const fs::path snapshot = root / core::utf8_path("스냅샷 1.jpg");
  RunResult snap = run({"--cctv-snapshot", core::path_utf8(snapshot)}, o, program);
  EXPECT_EQ(snap.code, 0) << snap.out << snap.err;
  EXPECT_TRUE(fs::exists(snapshot));

  const fs::path shot = root / core::utf8_path("화면 1.png");
  RunResult screenshot = run({"--screenshot", core::path_utf8(shot), "--demo"}, o, program);
  EXPECT_EQ(screenshot.code, 0) << screenshot.out << screenshot.err;
  EXPECT_TRUE(fs::exists(shot));

  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(core::path_utf8(entry.path()).find("\xC3\xAC"), std::string::npos) << core::path_utf8(entry.path());
}

// quillmere.com beside the windowed program is a console program, which a console and a script
// wait for: through cmd, as a script names the program (without its extension), the mode's output
// comes before what follows it and its exit code is the command's.
TEST_F(Dispatch, TheConsoleSideWaitsAndGivesTheExitCode) {
  const fs::path console = fs::path(QM_EXE).replace_extension(".com");
  const auto bytes = platform::read_file(console, {.max_bytes = UINT64_MAX});
  ASSERT_TRUE(bytes.ok()) << "no quillmere.com beside the program";
  ASSERT_GT(bytes->size(), 0x40u);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[at]) | static_cast<std::uint8_t>((*bytes)[at + 1]) << 8 |
                                      static_cast<std::uint8_t>((*bytes)[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[at + 3])) << 24);
  };
  const std::size_t subsystem = u32(0x3C) + 4 + 20 + 68;
  ASSERT_LT(subsystem + 2, bytes->size());
  EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[subsystem]), 3) << "not a console program";

  const fs::path cmd = "C:\\windows\\system32\\cmd.exe";
  const std::string program = core::path_utf8(fs::path(QM_EXE).replace_extension());
  RunResult r = run({"/v:on", "/c", program + " --provision a b 2>&1 & echo code=!ERRORLEVEL!"}, env(), cmd);
  EXPECT_EQ(r.out, "사용법: quillmere --provision <서버 주소> <팀> <노드 등록 키> [--per-computer]\ncode=1\n");
  EXPECT_EQ(run({"/c", program + " --provision a b"}, env(), cmd).code, 1);
  EXPECT_EQ(run({"--provision", "a", "b"}, env(), console).code, 1);
}

#endif

TEST_F(Dispatch, DriveShareFailsWhenNothingCouldBeSaved) {
  fs::create_directories(dir.path() / "shared");
  // APPDATA points below a regular file: no settings folder can be made there.
  std::ofstream(dir.path() / "blocker") << "x";
  auto o = env();
  o.env["APPDATA"] = (dir.path() / "blocker" / "sub").string();
  RunResult r = run({"--drive-share", (dir.path() / "shared").string()}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("공유했습니다")));
}

#ifndef _WIN32
// A Linux user who sets none of the Windows variables gets the Linux folders and the host name.
TEST_F(Dispatch, CleanEnvironmentUsesLinuxFolders) {
  if (fs::exists("/var/lib/Quillmere/config.json")) GTEST_SKIP() << "this machine keeps machine-wide settings";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "shared");
  RunResult r = run({"-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", QM_EXE, "--drive-share",
                     (home / "shared").string()},
                    platform::SpawnOptions{}, "/usr/bin/env");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("Quill 노드 → " + std::string(host) + " 에 곧 나타납니다."));
  const fs::path config = home / ".config" / "Quillmere" / "config.json";
  auto text = platform::read_file(config);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_THAT(*text, ::testing::HasSubstr((home / "shared").string()));
  struct stat st;
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#endif

// A settings file with a typo: the save of --drive-share keeps the user's file as config.json.bad
// and says so; nothing of it is lost.
TEST_F(Dispatch, UnreadableSettingsAreKeptWhenASaveReplacesThem) {
  fs::create_directories(dir.path() / "shared");
  const fs::path config = dir.path() / "ad" / "Quillmere" / "config.json";
  fs::create_directories(config.parent_path());
  const std::string typo = R"({"session_id":"my-token","owner_key":")" + std::string(32, 'k') + R"(",})";
  std::ofstream(config) << typo;
  RunResult r = run({"--drive-share", (dir.path() / "shared").string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("[app] 읽을 수 없는 설정 파일을 config.json.bad 로 옮겼습니다: "));
  EXPECT_EQ(platform::read_file(config.string() + ".bad").value_or(""), typo);
  EXPECT_THAT(platform::read_file(config).value_or(""), ::testing::HasSubstr("\"name\": \"shared\""));
}

#ifndef _WIN32
// A folder name that is not UTF-8 could never be read back from the settings: refused before any
// change, naming the value. (Windows' names are UTF-16 text.)
TEST_F(Dispatch, DriveShareRefusesNamesThatAreNotUtf8) {
  const std::string folder = (dir.path() / "aaa").string() + "\xFF";
  fs::create_directories(folder);
  RunResult r = run({"--drive-share", folder});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "UTF-8이 아닌 이름은 공유할 수 없습니다: " + (dir.path() / "aaa").string() + "\uFFFD\n");
  EXPECT_FALSE(fs::exists(dir.path() / "ad" / "Quillmere" / "config.json"));
}
#endif

// Parallel runs each load, add and save under the settings lock: every share is kept.
TEST_F(Dispatch, ParallelDriveSharesAreAllKept) {
  constexpr int kRuns = 24;
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path folder = dir.path() / ("share" + std::to_string(i));
    fs::create_directories(folder);
    platform::SpawnOptions o = env();
    auto output = platform::open_file(dir.path() / "outputs.txt", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(output.ok());
    o.stdout_fd = o.stderr_fd = output->get();
    auto pid = platform::spawn_process(QM_EXE, {"--drive-share", folder.string()}, o);
    ASSERT_TRUE(pid.ok());
    runs.push_back(*pid);
  }
  for (pid_t pid : runs) EXPECT_EQ(platform::wait_process(pid).value_or(-1), 0);
  const std::string text = platform::read_file(dir.path() / "ad" / "Quillmere" / "config.json").value_or("");
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(text, ::testing::HasSubstr("\"name\": \"share" + std::to_string(i) + "\""));
  }
}

TEST_F(Dispatch, NodeServiceSlotIsSingle) {
  // An argument holding app_silent=1 anywhere selects the service mode, which from a shell runs
  // its loop in the foreground; a second start finds the slot held.
  auto o = env();
  o.die_with_parent = true;
  auto first = platform::spawn_process(QM_EXE, {"x-app_silent=1-y"}, o);
  ASSERT_TRUE(first.ok());
  const fs::path log = dir.path() / "pd" / "Quillmere" / "quillmere.log";
  EXPECT_TRUE(test_support::eventually([&] {
    return platform::read_file(log).value_or("").find("[host-service] 시작 (하트비트 30초마다, 엔진 직접 연결 포트 21190)") !=
           std::string::npos;
  }));
  RunResult r = run({"--host-service"}, o);
  platform::kill_child(*first);
  (void)platform::wait_process(*first);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Quillmere 노드 서비스가 이 컴퓨터에서 이미 실행 중입니다\n");
  // Not started by the service manager: no service line.
  EXPECT_THAT(platform::read_file(log).value_or(""), ::testing::Not(::testing::HasSubstr("Windows 서비스로 시작했습니다")));
}

#ifndef _WIN32
// The stand-in UI program is a shell script.
TEST_F(Dispatch, HandOverPassesTheArgumentsAfterTheProgramPath) {
  // A copy of the program with a stand-in UI program beside it that records its arguments.
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(QM_EXE, bin / "quillmere.exe");
  fs::permissions(bin / "quillmere.exe", fs::perms::owner_all);
  fs::path record = dir.path() / "args.txt";
  std::ofstream(bin / "quillmere_ui.exe") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + "\"\n";
  fs::permissions(bin / "quillmere_ui.exe", fs::perms::owner_all);
  RunResult r = run({"--tab", "cctv"}, env(), bin / "quillmere.exe");
  EXPECT_EQ(r.code, 0);
  for (int i = 0; i < 100 && platform::read_file(record).value_or("").empty(); ++i) ::usleep(20000);
  EXPECT_EQ(platform::read_file(record).value_or(""), "--tab\ncctv\n");
}
#endif

TEST(ProgramFile, CarriesTheLoaderMarker) {
  auto bytes = platform::read_file(QM_EXE, {.max_bytes = UINT64_MAX});
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find("QUILLMERE-LOADER-VERSION:0002"), std::string::npos);
}

#ifndef _WIN32
// Linux only: without DISPLAY there is no screen (Wine always has its desktop).
TEST_F(Dispatch, CctvSnapshotWritesTheJpegAndSaysSo) {
  RunResult no_screen = run({"--cctv-snapshot", (dir.path() / "none.jpg").string()});
  EXPECT_EQ(no_screen.code, 1);
  EXPECT_EQ(no_screen.out, "화면에 접근할 수 없습니다\n");

  if (!test_support::Xvfb::available()) GTEST_SKIP() << "no Xvfb";
  test_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  platform::SpawnOptions o = env();
  o.env["DISPLAY"] = xvfb.display();
  const std::string file = (dir.path() / "shot.jpg").string();
  RunResult r = run({"--cctv-snapshot", file}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  auto bytes = platform::read_file(file);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(r.out, std::to_string(bytes->size()) + " 바이트를 " + file + " 에 저장했습니다\n");
  // The header segments in their order, and a 1600 x 1000 screen taken 640 x 400.
  std::vector<int> markers;
  for (std::size_t pos = 2; pos + 4 <= bytes->size();) {
    const int marker = static_cast<std::uint8_t>((*bytes)[pos + 1]);
    markers.push_back(marker);
    if (marker == 0xC0) {
      EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[pos + 5]) << 8 | static_cast<std::uint8_t>((*bytes)[pos + 6]), 400);
      EXPECT_EQ(static_cast<std::uint8_t>((*bytes)[pos + 7]) << 8 | static_cast<std::uint8_t>((*bytes)[pos + 8]), 640);
    }
    if (marker == 0xDA) break;
    pos += 2 + (static_cast<std::uint8_t>((*bytes)[pos + 2]) << 8 | static_cast<std::uint8_t>((*bytes)[pos + 3]));
  }
  EXPECT_EQ(markers, (std::vector<int>{0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xDA}));
}
#endif

}  // namespace
