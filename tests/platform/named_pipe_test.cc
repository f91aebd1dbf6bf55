#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/local_socket.h"
#include "platform/named_pipe.h"
#include "support/temp_env.h"

namespace {

namespace pipe = platform::pipe;
namespace winerr = platform::winerr;

const std::string kOk("OK\0", 3);

// Serves `n` instances, answering each request with its length as text.
std::thread serve(pipe::PipeServer& server, int n) {
  return std::thread([&server, n] {
    for (int i = 0; i < n; ++i) {
      auto c = server.accept_one();
      if (c) (void)c->reply(std::to_string(c->request().size()));
    }
  });
}

TEST(NamedPipe, RequestAndReplyThenAnOversizedRequestIsDropped) {
  test_support::TempDir dir;
  EXPECT_EQ(pipe::call_named_pipe("UPDATE", dir.path()).code(), winerr::kFileNotFound);

  auto server = pipe::PipeServer::create(dir.path());
  ASSERT_TRUE(server.ok()) << server.code();
  EXPECT_EQ(pipe::PipeServer::create(dir.path()).code(), winerr::kPipeBusy);  // the name is taken
  auto t = serve(*server, 3);
  EXPECT_EQ(pipe::call_named_pipe("UPDATE\nargs\n", dir.path()).value(), "12");
  EXPECT_EQ(pipe::call_named_pipe(std::string(65537, 'x'), dir.path()).code(), winerr::kBrokenPipe);
  EXPECT_EQ(pipe::call_named_pipe(std::string(65536, 'x'), dir.path()).value(), "65536");
  t.join();
}

TEST(NamedPipe, BusyWhileAnotherClientIsServed) {
  test_support::TempDir dir;
  auto server = pipe::PipeServer::create(dir.path());
  ASSERT_TRUE(server.ok());
  std::promise<void> accepted, second_done;
  std::thread t([&] {
    auto first = server->accept_one();
    accepted.set_value();
    ASSERT_TRUE(first.ok());
    second_done.get_future().wait();  // answers only after the second client gave up
    EXPECT_EQ(first->reply(std::string(129, 'r')).code(), winerr::kInvalidParameter);
    EXPECT_TRUE(first->reply(kOk).ok());
  });
  auto first = std::async(std::launch::async, [&] { return pipe::call_named_pipe("first", dir.path()); });
  accepted.get_future().wait();  // the first client is being served
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pipe::call_named_pipe("second", dir.path()).code(), winerr::kPipeBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  second_done.set_value();
  t.join();
  EXPECT_EQ(first.get().value(), kOk);
}

TEST(NamedPipe, ReplyLongerThanTheCallersBufferIsMoreData) {
  test_support::TempDir dir;
  auto server = pipe::PipeServer::create(dir.path());  // holds the lock, so the client waits for the socket
  ASSERT_TRUE(server.ok());
  auto listener = platform::listen_local_socket(dir.path() / "QUILLMERE-NP", SOCK_SEQPACKET, 0666, 1);
  ASSERT_TRUE(listener.ok());
  std::thread t([&] {
    core::UniqueFd c(::accept(listener->get(), nullptr, nullptr));
    char buf[64];
    (void)::recv(c.get(), buf, sizeof buf, 0);
    std::string big(200, 'b');
    (void)::send(c.get(), big.data(), big.size(), MSG_NOSIGNAL);
  });
  EXPECT_EQ(pipe::call_named_pipe("x", dir.path()).code(), winerr::kMoreData);
  t.join();
}

}  // namespace
