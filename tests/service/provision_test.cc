#include "service/provision.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/devserver/dev_server.h"
#include "platform/file_util.h"
#include "service_env.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

constexpr const char* kKey = "node-key-7f3a9c";

class Provision : public ::testing::Test {
 protected:
  Provision() {
    server_.add_account("owner@x", "pw", "Owner");
    server_.add_team("T", kKey, "owner@x");
  }
  std::string log() { return platform::read_file(machine_.file("quillmere.log")).value_or(""); }
  std::optional<settings::Config> config_at(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    auto config = settings::read_config_json(*text);
    if (!config) return std::nullopt;
    return *config;
  }
  fs::path user_config() const { return machine_.root() / "appdata" / "Quillmere" / "config.json"; }
  std::vector<fakes::RawRequest> requests_to(const std::string& path) {
    std::vector<fakes::RawRequest> found;
    for (auto& r : server_.requests())
      if (r.path() == path) found.push_back(r);
    return found;
  }
  // Every file under the temporary root, so a test can prove that a text reached none of them.
  bool any_file_holds(std::string_view text) {
    for (auto& entry : fs::recursive_directory_iterator(machine_.root()))
      if (entry.is_regular_file())
        if (auto bytes = platform::read_file(entry.path()); bytes && bytes->find(text) != std::string::npos) return true;
    return false;
  }

  service_test::MachineFolders machine_;
  ScopedEnv appdata_{"APPDATA", (machine_.root() / "appdata").string()};
  ScopedEnv computer_{"COMPUTERNAME", std::string("DESK-7")};
  fakes::DevServer server_{{}};
};

TEST_F(Provision, RegistersSavesMachineWideAndSendsAHeartbeat) {
  const std::string address = " " + server_.url() + "// ";
  ASSERT_EQ(service::provision_command(address, "T", kKey, true), 0);

  auto registration = requests_to("/teams/T/machines");
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_EQ(registration[0].method, "POST");
  EXPECT_EQ(registration[0].header("X-Machine-Key"), kKey);
  EXPECT_EQ(registration[0].header("X-Quillmere-OS"), "windows");
  EXPECT_EQ(registration[0].header("X-Quillmere-Platform"), "windows");
  EXPECT_EQ(registration[0].header("X-Quillmere-App-Version"), "0.3.10");
  EXPECT_FALSE(registration[0].header("Authorization"));
  EXPECT_EQ(registration[0].body, R"({"name":"DESK-7","team_guest_access":false})");

  auto saved = config_at(machine_.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_url, server_.url());
  EXPECT_EQ(saved->host_name, "DESK-7");
  EXPECT_EQ(saved->user_name, "Owner");
  EXPECT_FALSE(saved->session_id.empty());
  EXPECT_FALSE(fs::exists(user_config()));

  // /me and the heartbeat carry the new machine id as the bearer token, in that order.
  std::vector<std::string> after;
  for (auto& r : server_.requests()) {
    if (r.path() == "/teams/T/machines") continue;
    after.push_back(r.method + " " + r.path());
    EXPECT_EQ(r.header("Authorization"), "Bearer " + saved->session_id);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"GET /me", "POST /v2/hosts/heartbeat"}));

  const std::string text = log();
  EXPECT_NE(text.find("[provision] DESK-7 를 " + server_.url() + " (팀 T) 에 등록합니다\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[provision] 소유 계정: Owner#"), std::string::npos);
  EXPECT_NE(text.find("[provision] 설정 저장: " + machine_.file("config.json").string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("[provision] 완료: 'DESK-7' 가 온라인 목록에 올라갔습니다 (노드 ID " + saved->peer_id + ")"),
            std::string::npos);
  EXPECT_FALSE(any_file_holds(kKey));
}

// The registration's save is a load-change-save under the settings lock: it waits while another
// process holds the lock, and keeps what that process saved meanwhile.
TEST_F(Provision, SavesUnderTheSettingsLockAndKeepsOtherChanges) {
  ASSERT_TRUE(platform::create_dirs(user_config().parent_path()).ok());
  // A whole identity, so that no load has a repair to save.
  const std::string identity = R"("peer_id":"P1","device_id":"D1","owner_key":")" + std::string(32, 'k') + "\"";
  ASSERT_TRUE(platform::write_file_atomic(user_config(), R"({"email":"old@x",)" + identity + "}", 0600).ok());
  std::optional<settings::ConfigLock> other(std::in_place);
  ASSERT_TRUE(other->held());
  std::thread provision([&] { EXPECT_EQ(service::provision_command(server_.url(), "T", kKey, false), 0); });
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to("/me").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(config_at(user_config())->session_id.empty()) << "saved while another held the lock";
  // The other process's own change, saved while it holds the lock.
  ASSERT_TRUE(platform::write_file_atomic(user_config(), R"({"email":"new@x",)" + identity + "}", 0600).ok());
  other.reset();
  provision.join();
  auto saved = config_at(user_config());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->session_id.empty());
  EXPECT_EQ(saved->email, "new@x");
}

// The first machine-wide registration makes the machine-wide file: it takes that file's lock (not
// the user's), so a writer of the machine-wide settings meanwhile is waited for and kept.
TEST_F(Provision, FirstMachineWideSaveTakesTheMachineWideLock) {
  std::optional<settings::ConfigLock> other(std::in_place, settings::ConfigLock::MachineWide{});
  ASSERT_TRUE(other->held());
  std::thread provision([&] { EXPECT_EQ(service::provision_command(server_.url(), "T", kKey, true), 0); });
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to("/me").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(machine_.file("config.json"))) << "saved while another held the lock";
  const std::string identity = R"("peer_id":"P1","device_id":"D1","owner_key":")" + std::string(32, 'k') + "\"";
  ASSERT_TRUE(platform::write_file_atomic(machine_.file("config.json"), R"({"email":"new@x",)" + identity + "}", 0600).ok());
  other.reset();
  provision.join();
  auto saved = config_at(machine_.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->session_id.empty());
  EXPECT_EQ(saved->email, "new@x");
}

TEST_F(Provision, PerUserSaveAndAFailedHeartbeatStillSucceed) {
  ScopedEnv no_name("COMPUTERNAME", std::string());
  server_.script("/v2/hosts/heartbeat", {503, R"({"error":"down"})"});
  ASSERT_EQ(service::provision_command(server_.url(), "T", kKey, false), 0);
  auto saved = config_at(user_config());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->session_id.empty());
  EXPECT_FALSE(fs::exists(machine_.file("config.json")));
  // Without COMPUTERNAME the settings' own name is sent.
  EXPECT_EQ(requests_to("/teams/T/machines").at(0).body,
            R"({"name":")" + saved->host_name + R"(","team_guest_access":false})");
  EXPECT_NE(log().find("[provision] 설정 저장: 사용자 설정\n"), std::string::npos);
  EXPECT_NE(log().find("[provision] 등록은 됐지만 첫 하트비트 실패: "), std::string::npos);
}

TEST_F(Provision, FailuresAndTheirExitCodes) {
  const fs::path blocker = machine_.root() / "a-file";
  ASSERT_TRUE(platform::write_file_atomic(blocker, "x"));
  const std::string tmp = (machine_.root() / "tmp").string();
  ASSERT_TRUE(platform::create_dirs(tmp));
  struct Case {
    const char* name;
    std::string key;
    std::optional<fakes::DevFault> registration_fault;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    bool per_computer;
    int code;
    std::string line;
    bool registered;
  };
  const Case cases[] = {
      {"wrong key", "other", {}, {}, true, 2, "[provision] 실패: 오류 [403]", false},
      {"200 instead of 201", kKey, fakes::DevFault{200, R"({"data":{"id":"m1"}})"}, {}, true, 2,
       "[provision] 실패: 오류 [200]", false},
      // Set but empty counts as missing; the log then goes to the temporary folder.
      {"no ProgramData", kKey, {}, {{"ProgramData", std::string()}, {"TMPDIR", tmp}}, true, 3,
       "[provision] 설정 저장 실패: ProgramData 폴더를 찾을 수 없습니다\n", true},
      {"per-user folder cannot be made", kKey, {}, {{"APPDATA", blocker.string()}}, false, 3,
       "[provision] 설정 저장 실패: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    if (c.registration_fault) server_.script("/teams/T/machines", *c.registration_fault);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    testing::internal::CaptureStdout();
    EXPECT_EQ(service::provision_command(server_.url(), "T", c.key, c.per_computer), c.code);
    const std::string out = testing::internal::GetCapturedStdout();
    env.clear();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("설정 저장: "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(machine_.file("config.json")));
    EXPECT_FALSE(fs::exists(user_config()));
    // A refused registration sends nothing more; a failed save sends no heartbeat.
    auto sent = server_.requests();
    EXPECT_EQ(sent.size() - before, c.registered ? 2u : 1u);
    EXPECT_NE(sent.back().path(), "/v2/hosts/heartbeat");
  }
}

}  // namespace
