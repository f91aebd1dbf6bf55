// Terminal sessions on Windows through the WTS calls.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <sddl.h>
#include <wtsapi32.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_identity.h"
#include "platform/known_folders.h"
#include "platform/terminal_sessions.h"
#include "support/wine.h"

namespace {

namespace wts = platform::wts;

// A process started with this process's own token in its own session runs and reports its end.
TEST(WinSessions, ProcessWithTheOwnTokenRunsAndEnds) {
  const auto own = wts::current_session_id();
  ASSERT_TRUE(own);
  const wts::SessionToken token = wts::own_token_for_session(*own);
  ASSERT_TRUE(token.handle);
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  auto process = wts::create_process_as_user(token, std::filesystem::path(system) / "cmd.exe", {"/c", "exit 7"});
  ASSERT_TRUE(process.ok()) << process.code();
  EXPECT_GT(process->pid(), 0);
  for (int i = 0; i < 1000 && process->exit_code() == wts::SessionProcess::kStillActive; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(process->exit_code(), 7u);
  EXPECT_EQ(wts::create_process_as_user({*own, "", {}}, "x.exe", {}).code(), platform::winerr::kNoToken);
  EXPECT_FALSE(wts::is_local_system());
}

// The console session is in the list with its user.
TEST(WinSessions, ConsoleSessionIsListedWithItsUser) {
  QM_SKIP_UNDER_WINE("session list (WTSEnumerateSessions lists none)");
  const auto table = wts::read_session_table();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->console);
  const auto console = std::find_if(table->sessions.begin(), table->sessions.end(),
                                    [&](const auto& s) { return s.id == *table->console; });
  ASSERT_NE(console, table->sessions.end());
  EXPECT_EQ(console->state, wts::kActive);
  EXPECT_EQ(wts::session_user_name(console->id), console->user);
  EXPECT_EQ(wts::write_session_table(*table).code(), platform::winerr::kCallNotImplemented);
}

}  // namespace

namespace {

// The user SID a token carries, as text.
std::string token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::string sid = platform::win::narrow(text);
  ::LocalFree(text);
  return sid;
}

// The user the calling thread impersonates; empty when it acts with the process's own token.
std::string impersonated_user() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return {};
  const std::string sid = token_user(token);
  ::CloseHandle(token);
  return sid;
}

// A privileged server takes the token of the user signed in at its session for the drive share's
// file operations, on the serving thread only, and gives the thread's earlier token back.
TEST(WinFsIdentity, TheThreadTakesTheSessionUsersTokenAndGivesItBack) {
  if (!platform::process_is_privileged()) GTEST_SKIP() << "needs an elevated token (Wine gives every process one)";
  const auto session = wts::current_session_id();
  ASSERT_TRUE(session);
  const auto user = wts::session_user_name(*session);
  ASSERT_TRUE(user && !user->empty());
  EXPECT_EQ(platform::user_fs_identity("not-" + *user, *session).error().kind, core::ErrorKind::NotFound);
  auto identity = platform::user_fs_identity(*user, *session);
  ASSERT_TRUE(identity.ok()) << identity.error().message;
  HANDLE session_token = nullptr;
  ASSERT_TRUE(::WTSQueryUserToken(*session, &session_token));
  const std::string session_user = token_user(session_token);
  ::CloseHandle(session_token);
  ASSERT_FALSE(session_user.empty());

  ASSERT_EQ(impersonated_user(), "");
  {
    auto entered = platform::ThreadFsIdentity::enter(*identity);
    ASSERT_TRUE(entered.ok()) << entered.error().message;
    EXPECT_EQ(impersonated_user(), session_user);
    std::string other_thread = "unset";
    std::thread([&] { other_thread = impersonated_user(); }).join();
    EXPECT_EQ(other_thread, "");
  }
  EXPECT_EQ(impersonated_user(), "");

  // A thread that impersonated already gets its own token back.
  ASSERT_TRUE(::ImpersonateSelf(SecurityImpersonation));
  const std::string before = impersonated_user();
  ASSERT_FALSE(before.empty());
  {
    auto entered = platform::ThreadFsIdentity::enter(*identity);
    ASSERT_TRUE(entered.ok());
    auto moved = std::move(*entered);  // the moved-from one gives nothing back
  }
  EXPECT_EQ(impersonated_user(), before);
  ::RevertToSelf();
  EXPECT_EQ(impersonated_user(), "");
}

}  // namespace
