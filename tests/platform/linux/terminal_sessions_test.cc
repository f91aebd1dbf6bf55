#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/file_util.h"
#include "platform/terminal_sessions.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
namespace wts = platform::wts;
namespace winerr = platform::winerr;

wts::SessionInfo session(std::uint32_t id, std::uint32_t state, std::string user) {
  wts::SessionInfo s;
  s.id = id;
  s.state = state;
  s.user = std::move(user);
  s.display = ":" + std::to_string(40 + id);
  return s;
}

class SessionTableTest : public ::testing::Test {
 protected:
  void write(std::optional<std::uint32_t> console, std::vector<wts::SessionInfo> sessions) {
    ASSERT_TRUE(wts::write_session_table({console, std::move(sessions)}).ok());
  }
  wts::SessionInfo get(std::uint32_t id) {
    auto list = wts::enumerate_sessions();
    if (list) {
      for (const auto& s : *list)
        if (s.id == id) return s;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv file_{"QUILLMERE_SESSIONS_FILE", (dir_.path() / "sessions.json").string()};
};

TEST_F(SessionTableTest, MissingOrBrokenTableIsAFailedEnumeration) {
  EXPECT_FALSE(wts::enumerate_sessions().has_value());
  EXPECT_EQ(wts::active_console_session_id(), wts::kNoSession);
  ASSERT_TRUE(platform::write_file_atomic(wts::sessions_file(), "{\"console\": 1, ").ok());
  EXPECT_FALSE(wts::enumerate_sessions().has_value());

  // The documented form reads, with "winlogon" true unless it says otherwise; null is no console.
  ASSERT_TRUE(platform::write_file_atomic(wts::sessions_file(),
                                          R"({"console": null, "sessions": [{"id": 2, "state": 4, "user": "bob"}]})")
                  .ok());
  EXPECT_EQ(wts::active_console_session_id(), wts::kNoSession);
  auto list = wts::enumerate_sessions().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].winlogon);
  EXPECT_EQ(wts::session_user_name(2).value(), "bob");
  EXPECT_FALSE(wts::session_user_name(7).has_value());
}

TEST_F(SessionTableTest, ConnectingMovesASessionToTheConsole) {
  // A user-less console entry goes.
  write(1, {session(1, wts::kActive, ""), session(3, wts::kDisconnected, "alice")});
  ASSERT_TRUE(wts::connect_session(3, 1).ok());
  EXPECT_EQ(wts::active_console_session_id(), 3u);
  ASSERT_EQ(wts::enumerate_sessions()->size(), 1u);
  EXPECT_EQ(get(3).state, wts::kActive);

  // A console with a user is disconnected instead.
  write(1, {session(1, wts::kActive, "bob"), session(3, wts::kDisconnected, "alice")});
  EXPECT_EQ(wts::connect_session(3, 2).code(), winerr::kInvalidParameter);  // 2 is not the console
  EXPECT_EQ(wts::connect_session(9, 1).code(), winerr::kFileNotFound);
  ASSERT_TRUE(wts::connect_session(3, 1).ok());
  EXPECT_EQ(get(1).state, wts::kDisconnected);

  // The console tool's road works without a console session too.
  write(std::nullopt, {session(3, wts::kDisconnected, "alice")});
  ASSERT_TRUE(wts::connect_session_to_console(3).ok());
  EXPECT_EQ(wts::active_console_session_id(), 3u);
}

TEST_F(SessionTableTest, TokensAndTheWorkstationLock) {
  auto refused = session(4, wts::kActive, "carol");
  refused.lock_refused = true;
  auto no_token = session(5, wts::kActive, "dave");
  no_token.no_token = true;
  auto no_winlogon = session(6, wts::kActive, "");
  no_winlogon.winlogon = false;
  write(1, {session(1, wts::kActive, "alice"), session(2, wts::kActive, ""), refused, no_token, no_winlogon});

  struct Case {
    std::uint32_t id;
    std::uint32_t user_token;  // error code of query_user_token
    std::uint32_t sign_in;     // error code of sign_in_process_token
  } cases[] = {{1, 0, 0}, {2, winerr::kNoToken, 0}, {5, winerr::kNoToken, 0}, {6, winerr::kNoToken, winerr::kFileNotFound},
               {9, winerr::kNoToken, winerr::kFileNotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(wts::query_user_token(c.id).code(), c.user_token);
    EXPECT_EQ(wts::sign_in_process_token(c.id).code(), c.sign_in);
  }
  EXPECT_EQ(wts::query_user_token(1)->user, "alice");

  {
    test_support::ScopedEnv own("QUILLMERE_SESSION_ID", std::nullopt);
    EXPECT_FALSE(wts::current_session_id().has_value());
    EXPECT_FALSE(wts::lock_workstation().ok());
  }
  test_support::ScopedEnv own("QUILLMERE_SESSION_ID", std::string("1"));
  ASSERT_TRUE(wts::lock_workstation().ok());
  EXPECT_TRUE(get(1).locked);
  test_support::ScopedEnv other("QUILLMERE_SESSION_ID", std::string("4"));
  EXPECT_EQ(wts::lock_workstation().code(), winerr::kAccessDenied);
  EXPECT_FALSE(get(4).locked);
}

TEST_F(SessionTableTest, ProcessInASessionGetsItsDisplayAndNoManagerChannel) {
  auto s = session(3, wts::kActive, "alice");
  s.xauthority = "/tmp/xauth-3";
  write(3, {s});
  test_support::ScopedEnv channel("QUILLMERE_SCM_CHANNEL", std::string("3"));
  test_support::ScopedEnv display("DISPLAY", std::string(":99"));
  auto out = dir_.path() / "env";
  auto p = wts::create_process_as_user(wts::sign_in_process_token(3).value(), "/bin/sh",
                                       {"-c", "sleep 0.2; env > " + out.string() + "; exit 7"});
  ASSERT_TRUE(p.ok()) << p.code();
  EXPECT_EQ(p->exit_code(), wts::SessionProcess::kStillActive);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p->exit_code() == wts::SessionProcess::kStillActive && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p->exit_code(), 7u);
  auto env = platform::read_file(out).value();
  EXPECT_NE(env.find("DISPLAY=:43\n"), std::string::npos);
  EXPECT_NE(env.find("XAUTHORITY=/tmp/xauth-3\n"), std::string::npos);
  EXPECT_NE(env.find("QUILLMERE_SESSION_ID=3\n"), std::string::npos);
  EXPECT_EQ(env.find("QUILLMERE_SCM_CHANNEL"), std::string::npos);

  EXPECT_EQ(wts::create_process_as_user({9, "", {}}, "/bin/true", {}).code(), winerr::kNoToken);
  EXPECT_EQ(wts::create_process_as_user({3, "", {}}, dir_.path() / "missing", {}).code(), winerr::kFileNotFound);
}

TEST_F(SessionTableTest, SystemIsTheOwnerOfTheManagerFolder) {
  auto scm = dir_.path() / "scm";
  test_support::ScopedEnv manager("QUILLMERE_SCM_DIR", scm.string());
  EXPECT_EQ(wts::system_account_uid(), 0u);  // no folder
  fs::create_directory(scm);
  EXPECT_EQ(wts::system_account_uid(), ::geteuid());
  EXPECT_TRUE(wts::is_local_system());
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(scm.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(wts::is_local_system());
  }
}

}  // namespace
