#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/local_socket.h"
#include "platform/named_pipe.h"
#include "support/local_user.h"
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

// A server that holds the name but waits for no client yet answers busy after the default wait.
// A client that connects and keeps silent holds nothing: the next client is served meanwhile, and
// the silent one is dropped after its 5 s.
TEST(NamedPipe, SilentClientHoldsNothing) {
  test_support::TempDir dir;
  auto server = pipe::PipeServer::create(dir.path());
  ASSERT_TRUE(server.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pipe::call_named_pipe("early", dir.path()).code(), winerr::kPipeBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  EXPECT_EQ(server->accept_one(std::chrono::milliseconds(10)).code(), winerr::kWaitTimeout);
  auto silent = platform::connect_local_socket(dir.path() / "QUILLMERE-NP", SOCK_SEQPACKET);
  ASSERT_TRUE(silent.ok());
  auto second = std::async(std::launch::async, [&] { return pipe::call_named_pipe("second", dir.path()); });
  auto served = server->accept_one(std::chrono::seconds(30));
  ASSERT_TRUE(served.ok()) << served.code();
  EXPECT_EQ(served->request(), "second");
  EXPECT_TRUE(served->reply(kOk).ok());
  EXPECT_EQ(second.get().value(), kOk);

  EXPECT_EQ(server->accept_one(std::chrono::milliseconds(5500)).code(), winerr::kWaitTimeout);
  char byte;
  EXPECT_EQ(::recv(silent->get(), &byte, 1, MSG_DONTWAIT), 0);  // closed by the server
}

// Every user may read the lock file, and so take a read lock on it: that never keeps the node
// service's server from the name.
TEST(NamedPipe, ReadLockOnTheLockFileKeepsNoServerOut) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to hold the lock as another account";
  test_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  { auto first = pipe::PipeServer::create(dir.path()); ASSERT_TRUE(first.ok()); }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock_file = (dir.path() / "QUILLMERE-NP.lock").string();
  const pid_t holder = squatter->start([&] {
    int fd = ::open(lock_file.c_str(), O_RDONLY);
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &l) != 0) return 1;
    (void)::write(ready[1], "r", 1);
    ::pause();
    return 0;
  });
  ASSERT_GE(holder, 0);
  ::close(ready[1]);
  char c = 0;
  const bool holding = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (holding) {
    auto server = pipe::PipeServer::create(dir.path());
    EXPECT_TRUE(server.ok()) << server.code();
    if (server.ok()) {
      auto t = serve(*server, 1);
      EXPECT_EQ(pipe::call_named_pipe("UPDATE", dir.path()).value(), "6");
      t.join();
    }
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(holding) << "the other account could not take its read lock";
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
