// Terminal sessions on Windows through the WTS calls.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <chrono>
#include <thread>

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
