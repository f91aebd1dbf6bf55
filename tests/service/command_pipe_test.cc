// The command pipe's encoding, its server loop and the client's reading of every failure, over the
// real pipe transport in a private folder.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/thread_start.h"
#include "platform/file_util.h"
#include "platform/local_socket.h"
#include "platform/named_pipe.h"
#include "service/command_pipe.h"
#include "service_env.h"
#include "settings/log.h"
#include "support/eventually.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::eventually;

std::string log_text() { return platform::read_file(settings::service_state_dir() / "quillmere.log").value_or(""); }

// Whether a server holds the pipe's name for `dir` (asked without taking one of its instances).
bool pipe_there(const fs::path& dir) {
#ifdef _WIN32
  return ::WaitNamedPipeW(platform::pipe::pipe_address(dir).c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
#else
  return fs::exists(platform::pipe::pipe_address(dir));
#endif
}

TEST(CommandPipeText, RequestEncodingRoundTrip) {
  EXPECT_EQ(service::update_request_text({"/opt/q/quillmere.exe", "--tray"}, "/var/lib/Quillmere"),
            "UPDATE\n/opt/q/quillmere.exe --tray\n/var/lib/Quillmere");
  EXPECT_EQ(service::update_request_text({}, ""), "UPDATE\n\n");

  const std::string encoded = service::encode_pipe_request("UPDATE\n가😀");
  // 7 ASCII units, one BMP unit, a surrogate pair and the NUL: 11 units.
  EXPECT_EQ(encoded.size(), 22u);
  EXPECT_EQ(encoded.substr(0, 4), std::string("U\0P\0", 4));
  EXPECT_EQ(encoded.substr(20), std::string("\0\0", 2));
  EXPECT_EQ(service::decode_pipe_request(encoded), "UPDATE\n가😀");

  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("O\0K\0\0\0\0\0", 8), "OK"},                 // every NUL at the end removed
      {std::string("O\0\0\0K\0", 6), std::string("O\0K", 3)},  // a NUL inside stays
      {std::string("O\0K\0X", 5), "OK"},                        // an odd last byte is dropped
      {std::string("\x00\xD8O\0", 4), "\xEF\xBF\xBDO"},         // an unpaired surrogate
      {std::string("\x3D\xD8\x00\xDE", 4), "😀"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(service::decode_pipe_request(c.bytes), c.text);
  }
  EXPECT_EQ(service::utf16_units_from_bytes(std::string("\x01\x02\x03", 3)), (std::vector<std::uint16_t>{0x0201}));
}

// A pipe folder of its own and a data folder for the log.
class CommandPipe : public ::testing::Test {
 protected:
  service_test::MachineFolders machine;
  test_support::TempDir pipes;
  test_support::ScopedEnv pipe_env{"QUILLMERE_PIPE_DIR", pipes.path().string()};

  // Starts the server with `handler` on a detached thread (it serves for the rest of the process).
  void serve(service::PipeHandler handler) {
    auto thread = core::start_thread([handler, dir = pipes.path()] { service::command_pipe_server(handler, {dir}); });
    ASSERT_TRUE(thread.ok());
    thread->detach();
    ASSERT_TRUE(eventually([&] { return pipe_there(pipes.path()); }));
  }
};

TEST_F(CommandPipe, NoServerBusyServerAndOversizedRequest) {
  // Nobody holds the name: ERROR_FILE_NOT_FOUND.
  auto absent = service::request_service_update();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message,
            "노드 서비스에 업데이트를 맡기지 못했습니다 (0x2). 노드 서비스가 실행 중인지 확인하세요");
  EXPECT_NE(log_text().find("[update] 'CallNamedPipe' failed with error 2\n"), std::string::npos);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  serve([&](const std::string& text) {
    std::unique_lock lock(mu);
    seen.push_back(text);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return true;
  });

  // One request in the handler: more clients asking the same meanwhile wait for that run and share
  // its answer (a flood runs one check, not one per request); a silent client holds nothing.
  auto first = std::async(std::launch::async, [] { return service::request_service_update(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !seen.empty(); }));
  }
#ifndef _WIN32
  // The flood is sent on the Linux pipe's socket and seen read from its kernel queue.
  auto silent = platform::connect_local_socket(pipes.path() / "QUILLMERE-NP", SOCK_SEQPACKET);
  ASSERT_TRUE(silent.ok());
  const std::string request = service::encode_pipe_request(service::update_request_text({"flood"}, ""));
  std::vector<core::UniqueFd> flood;
  for (int i = 0; i < 20; ++i) {
    auto client = platform::connect_local_socket(pipes.path() / "QUILLMERE-NP", SOCK_SEQPACKET);
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(::send(client->get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    flood.push_back(std::move(client).value());
  }
  // Every request has been read by the server (nothing left unread in any client's queue) while
  // the first check still runs.
  ASSERT_TRUE(eventually([&] {
    for (const auto& client : flood) {
      int unread = 0;
      if (::ioctl(client.get(), SIOCOUTQ, &unread) != 0 || unread != 0) return false;
    }
    return true;
  }));
#endif
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(first.get().ok());
#ifndef _WIN32
  for (const auto& client : flood) {
    char reply[8] = {};
    EXPECT_EQ(::recv(client.get(), reply, sizeof reply, 0), 3);
    EXPECT_EQ(std::string(reply, 3), std::string("OK\0", 3));
  }
#endif
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].starts_with("UPDATE\n"));
  EXPECT_TRUE(seen[0].ends_with("\n" + machine.data_dir().string())) << seen[0];

  // More than the server's 65,536-byte buffer: dropped without a reply (109 = 0x6D); the server
  // goes on serving.
  ASSERT_TRUE(eventually([&] { return pipe_there(pipes.path()); }));
  auto oversized = service::send_pipe_request(std::string(65'537, 'U'));
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().message,
            "노드 서비스에 업데이트를 맡기지 못했습니다 (0x6D). 노드 서비스가 실행 중인지 확인하세요");
  ASSERT_TRUE(eventually([&] { return pipe_there(pipes.path()); }));
  EXPECT_TRUE(service::request_service_update().ok());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(CommandPipe, OnlyOkWithItsZeroByteIsSuccess) {
  // A raw server answering with chosen bytes.
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {{std::string("OK\0", 3), true},
               {std::string("OK\0more", 7), true},
               {"OK", false},
               {"OKK", false},
               {std::string("ER\0", 3), false},
               {"", false}};  // no reply: the connection is closed
  auto server = platform::pipe::PipeServer::create(pipes.path());
  ASSERT_TRUE(server.ok());
  // One thread serves every case in turn, as the node service's does.
  auto answered = std::async(std::launch::async, [&] {
    for (const auto& c : cases)
      if (auto connection = server->accept_one(std::chrono::seconds(60)); connection && !c.reply.empty())
        (void)connection->reply(c.reply);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    ASSERT_TRUE(eventually([&] { return pipe_there(pipes.path()); }));
    auto result = service::request_service_update();
    if (c.ok) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message,
                c.reply.empty() ? "노드 서비스에 업데이트를 맡기지 못했습니다 (0x6D). 노드 서비스가 실행 중인지 확인하세요"
                                : "노드 서비스가 업데이트에 실패했습니다 (자세한 내용은 quillmere.log)");
    }
  }
  answered.get();
}

// A clock whose sleeps wait until the test lets them pass, so the 10-second retry is seen without waiting.
class GateClock : public core::FakeClock {
 public:
  void sleep_for(Duration d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_sleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps_.size() >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> sleeps_;
  bool open_ = false;
};

TEST_F(CommandPipe, NameTakenIsRetriedEveryTenSeconds) {
  static GateClock clock;  // outlives the detached server
  std::optional<platform::pipe::PipeServer> holder;
  {
    auto taken = platform::pipe::PipeServer::create(pipes.path());
    ASSERT_TRUE(taken.ok());
    holder.emplace(std::move(taken).value());
  }
  auto thread = core::start_thread([dir = pipes.path()] {
    service::command_pipe_server([](const std::string&) { return true; }, {dir, &clock});
  });
  ASSERT_TRUE(thread.ok());
  thread->detach();
  ASSERT_TRUE(clock.wait_sleeps(1));
  EXPECT_EQ(clock.sleeps()[0], std::chrono::seconds(10));
  EXPECT_NE(log_text().find("[pipe] 명령 파이프를 열지 못했습니다 · 10초 뒤 다시\n"), std::string::npos);

  // Once the name is free the server serves.
  holder.reset();
  clock.open();
  ASSERT_TRUE(eventually([&] { return pipe_there(pipes.path()); }));
  EXPECT_TRUE(service::request_service_update().ok());
}

}  // namespace
