// Where check_and_update sends an update, the release retry around it, the elevated reinstall and
// the check-only twin, with every road replaced by a fake that records its calls.
#include <gtest/gtest.h>

// The cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "service/installer_services.h"
#include "support/temp_env.h"
#include "update/server_road.h"
#include "update/update_entry.h"

namespace {

namespace fs = std::filesystem;
using update::UpdateError;
using update::UpdateResult;

struct FakeRoads {
  bool machine_wide = false;
  std::optional<fs::path> running = fs::path("/opt/Quillmere/quillmere.exe");
  std::optional<fs::path> installed = fs::path("/opt/Quillmere/quillmere.exe");
  bool fully_on = false;
  std::map<std::string, UpdateResult<std::string>> own;  // by channel
  std::map<std::string, UpdateResult<std::optional<std::string>>> query;
  core::Status pipe;
  std::vector<std::string> calls;
  std::vector<std::string> log;

  update::UpdateRoutes routes() {
    update::UpdateRoutes r;
    r.self_update = [this](std::string_view server, std::string_view block, std::string_view channel) {
      calls.push_back("self_update " + std::string(server) + " " + std::string(block) + " " + std::string(channel));
      auto it = own.find(std::string(channel));
      return it != own.end() ? it->second : UpdateResult<std::string>(UpdateError{-1205, "최신 버전입니다"});
    };
    r.query_available_update = [this](std::string_view, std::string_view, std::string_view channel) {
      calls.push_back("query " + std::string(channel));
      auto it = query.find(std::string(channel));
      return it != query.end() ? it->second : UpdateResult<std::optional<std::string>>(std::optional<std::string>());
    };
    r.machine_wide_mode = [this] { return machine_wide; };
    r.running_exe_path = [this] { return running; };
    r.installed_exe_path = [this] { return installed; };
    r.node_service_fully_on = [this] { return fully_on; };
    r.request_service_update = [this] {
      calls.push_back("pipe");
      return pipe;
    };
    r.run_elevated = [this](std::string_view option) {
      calls.push_back("elevated " + std::string(option));
      return service::run_elevated(option);
    };
    r.log = [this](const std::string& line) { log.push_back(line); };
    return r;
  }
};

const core::Status kPipeRefused = core::io_error("노드 서비스에 업데이트를 맡기지 못했습니다 (0x2). 노드 서비스가 실행 중인지 확인하세요");

TEST(CheckAndUpdate, RoutesByModeAndCopy) {
  using V = std::vector<std::string>;
#ifdef _WIN32
  constexpr bool kLetterCaseIsOneCopy = true;
#else
  constexpr bool kLetterCaseIsOneCopy = false;
#endif
  struct Case {
    const char* name;
    FakeRoads roads;
    std::variant<std::string, UpdateError> expected;
    V calls;
    V log;
  } cases[] = {
      {"not machine-wide: own copy", FakeRoads{.own = {{"release", std::string("0.3.11")}}}, std::string("0.3.11"),
       V{"self_update S B release"}, V{}},
      {"installed copy, nothing newer: no pipe request", FakeRoads{.machine_wide = true},
       UpdateError{-1205, "최신 버전입니다"}, V{"query release"}, V{}},
      {"installed copy, newer, service answers", FakeRoads{.machine_wide = true, .query = {{"release", std::optional<std::string>("0.3.11")}}},
       std::string("0.3.11"), V{"query release", "pipe"}, V{}},
      {"installed copy, newer, service does not answer",
       FakeRoads{.machine_wide = true, .query = {{"release", std::optional<std::string>("0.3.11")}}, .pipe = kPipeRefused},
       UpdateError{-1202, kPipeRefused.error().message}, V{"query release", "pipe"}, V{}},
      {"installed copy, the check fails",
       FakeRoads{.machine_wide = true, .query = {{"release", UpdateError{-1206, "Connection Failed"}}}},
       UpdateError{-1206, "Connection Failed"}, V{"query release"}, V{}},
      {"both paths unknown count as the installed copy",
       FakeRoads{.machine_wide = true, .running = std::nullopt, .installed = std::nullopt}, UpdateError{-1205, "최신 버전입니다"},
       V{"query release"}, V{}},
      {"another copy, service fully on, request refused: only a log line",
       FakeRoads{.machine_wide = true, .running = fs::path("/home/u/q/quillmere.exe"), .fully_on = true,
                 .own = {{"release", std::string("0.3.11")}}, .pipe = kPipeRefused},
       std::string("0.3.11"), V{"self_update S B release", "pipe"},
       V{"[update] 노드 서비스 업데이트 요청 실패: " + kPipeRefused.error().message}},
      {"another copy, service not fully on", 
       FakeRoads{.machine_wide = true, .running = fs::path("/home/u/q/quillmere.exe"), .own = {{"release", std::string("0.3.11")}}},
       std::string("0.3.11"), V{"self_update S B release"}, V{}},
      {"another copy that fails: no follow-up",
       FakeRoads{.machine_wide = true, .running = fs::path("/home/u/q/quillmere.exe"), .fully_on = true},
       UpdateError{-1205, "최신 버전입니다"}, V{"self_update S B release"}, V{}},
      {"only the installed path known", FakeRoads{.machine_wide = true, .running = std::nullopt},
       UpdateError{-1205, "최신 버전입니다"}, V{"self_update S B release"}, V{}},
      // Letter case makes another copy here, and names the installed one on Windows.
      {"letter case", FakeRoads{.machine_wide = true, .running = fs::path("/opt/quillmere/quillmere.exe")},
       UpdateError{-1205, "최신 버전입니다"}, kLetterCaseIsOneCopy ? V{"query release"} : V{"self_update S B release"}, V{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = c.roads.routes();
    auto result = update::check_and_update("S", "release", "B", routes);
    if (auto* v = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *v);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), std::get<UpdateError>(c.expected));
    }
    EXPECT_EQ(c.roads.calls, c.calls);
    EXPECT_EQ(c.roads.log, c.log);
  }
}

TEST(CheckAndUpdate, ReleaseRetry) {
  struct Case {
    const char* channel;
    std::int32_t first_code;
    std::vector<std::string> calls;
  } cases[] = {
      {"beta", -1200, {"self_update S B beta", "self_update S B release"}},
      {"beta", -8000, {"self_update S B beta", "self_update S B release"}},
      {"Release", -100, {"self_update S B Release", "self_update S B release"}},
      {"release", -1200, {"self_update S B release"}},
      {"beta", -1204, {"self_update S B beta"}},
      {"beta", -1206, {"self_update S B beta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.first_code));
    FakeRoads roads;
    roads.own.emplace(c.channel, UpdateError{c.first_code, "first"});
    if (std::string(c.channel) != "release") roads.own.emplace("release", UpdateError{-1206, "second"});
    auto routes = roads.routes();
    auto result = update::check_and_update("S", c.channel, "B", routes);
    ASSERT_FALSE(result.ok());
    // The second attempt's result replaces the first entirely.
    EXPECT_EQ(result.error(), (c.calls.size() == 2 ? UpdateError{-1206, "second"} : UpdateError{c.first_code, "first"}));
    EXPECT_EQ(roads.calls, c.calls);

    // The check-only twin retries alike.
    FakeRoads check;
    check.query.emplace(c.channel, UpdateError{c.first_code, "first"});
    auto check_routes = check.routes();
    (void)update::query_update("S", c.channel, "B", check_routes);
    EXPECT_EQ(check.calls.size(), c.calls.size());
  }
}

#ifndef _WIN32  // the refused elevation is the Linux model's; Windows asks the user (UAC)
TEST(InstallUpdateOrReinstall, ElevatedReinstallOnlyForALocalFailureInMachineWideMode) {
  test_support::ScopedEnv deny("QUILLMERE_ELEVATION", "deny");
  FakeRoads machine{.machine_wide = true, .running = fs::path("/home/u/quillmere.exe"),
                    .own = {{"release", UpdateError{-1202, "파일을 바꿀 수 없습니다 (Permission denied). 설치 폴더에 쓰려면 관리자 권한이 필요할 수 있습니다"}}}};
  auto routes = machine.routes();
  auto refused = update::install_update_or_reinstall("S", "release", "B", routes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -1202);
  EXPECT_EQ(refused.error().message, service::run_elevated("--install-node").error().message);
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"self_update S B release", "elevated --install-node"}));

  FakeRoads portable{.own = {{"release", UpdateError{-1202, "x"}}}};
  auto portable_routes = portable.routes();
  EXPECT_EQ(update::install_update_or_reinstall("S", "release", "B", portable_routes).error(), (UpdateError{-1202, "x"}));
  EXPECT_EQ(portable.calls, (std::vector<std::string>{"self_update S B release"}));

  FakeRoads other{.machine_wide = true, .running = fs::path("/home/u/quillmere.exe"), .own = {{"release", UpdateError{-1201, "y"}}}};
  auto other_routes = other.routes();
  EXPECT_EQ(update::install_update_or_reinstall("S", "release", "B", other_routes).error(), (UpdateError{-1201, "y"}));
  EXPECT_EQ(other.calls.size(), 1u);
}
#endif

// The node service (flag set) updates its own installed copy; the flag is process-wide, so in a
// child process.
TEST(CheckAndUpdate, NodeServiceUpdatesItsOwnCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      ([] {
        update::set_updates_in_process();
        FakeRoads roads{.machine_wide = true, .own = {{"release", std::string("0.3.11")}}};
        auto routes = roads.routes();
        auto result = update::check_and_update("S", "release", "B", routes);
        std::exit(result.ok() && roads.calls == std::vector<std::string>{"self_update S B release"} ? 0 : 1);
      })(),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
