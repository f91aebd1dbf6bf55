// The command pipe on Windows: a real message-mode named pipe.
#include <gtest/gtest.h>

#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <chrono>
#include <thread>

#include "platform/named_pipe.h"
#include "support/temp_env.h"

namespace {

namespace pipe = platform::pipe;
namespace winerr = platform::winerr;

// Serves `n` requests, answering each with its length as text.
std::thread serve(pipe::PipeServer& server, int n) {
  return std::thread([&server, n] {
    for (int i = 0; i < n; ++i) {
      auto c = server.accept_one();
      if (c) (void)c->reply(std::to_string(c->request().size()));
    }
  });
}

TEST(WinNamedPipe, RequestAndReplyThenAnOversizedRequestIsDropped) {
  test_support::TempDir dir;
  EXPECT_EQ(pipe::call_named_pipe("UPDATE", dir.path()).code(), winerr::kFileNotFound);
  auto server = pipe::PipeServer::create(dir.path());
  ASSERT_TRUE(server.ok()) << server.code();
  EXPECT_EQ(pipe::PipeServer::create(dir.path()).code(), winerr::kPipeBusy);  // the name is taken
  auto t = serve(*server, 3);
  EXPECT_EQ(pipe::call_named_pipe(std::string("UPDATE\nargs\n\0", 13), dir.path()).value(), "13");
  EXPECT_EQ(pipe::call_named_pipe(std::string(65537, 'x'), dir.path()).code(), winerr::kBrokenPipe);
  EXPECT_EQ(pipe::call_named_pipe(std::string(65536, 'x'), dir.path()).value(), "65536");
  t.join();
  EXPECT_EQ(server->accept_one(std::chrono::milliseconds(20)).code(), winerr::kWaitTimeout);
}

// A client that connects and keeps silent holds nothing: the next client is served meanwhile.
TEST(WinNamedPipe, SilentClientHoldsNothing) {
  test_support::TempDir dir;
  auto server = pipe::PipeServer::create(dir.path());
  ASSERT_TRUE(server.ok());
  const std::wstring name = pipe::pipe_address(dir.path()).wstring();
  platform::win::Handle silent(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                             nullptr));
  ASSERT_TRUE(silent) << ::GetLastError();
  auto t = serve(*server, 1);
  auto answer = pipe::call_named_pipe("after the silent one", dir.path());
  t.join();
  ASSERT_TRUE(answer.ok()) << answer.code();
  EXPECT_EQ(answer.value(), "20");
  // The silent client is dropped once its time is up: its read ends.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->accept_one(pipe::kReadTimeout + std::chrono::seconds(1)).code(), winerr::kWaitTimeout);
  char byte = 0;
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(silent.get(), &byte, 1, &n, nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, pipe::kReadTimeout);
}

}  // namespace
