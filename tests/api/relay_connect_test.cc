#include "api/relay_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "engine/tcp_stream.h"
#include "platform/descriptors.h"
#include "support/dead_port.h"
#include "support/temp_env.h"

namespace api {
namespace {

TEST(RelayConnectTest, UnsafeTicketsAreRefused) {
  for (const char* ticket : {"", "a b", "a\nQMR1 x h", "tab\there", "del\x7f"}) {
    SCOPED_TRACE(ticket);
    EXPECT_FALSE(is_safe_relay_ticket(ticket));
  }
  EXPECT_TRUE(is_safe_relay_ticket("Abc-123_xyz"));
}

// What the relay reads from a joining viewer or host: the join line and nothing else.
TEST(RelayConnectTest, JoinLineForEachRole) {
  auto listener = engine::TcpListener::bind("127.0.0.1", 0).value();
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  for (const bool host_role : {false, true}) {
    SCOPED_TRACE(host_role);
    auto joined = connect_relay(address, "tk-9", host_role);
    ASSERT_TRUE(joined);
    auto accepted = listener.accept().value();
    joined->shutdown();
    std::string line;
    std::uint8_t buf[64];
    while (auto n = accepted->read(buf)) {
      if (!n.ok() || *n == 0) break;
      line.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(line, host_role ? "QMR1 tk-9 h\n" : "QMR1 tk-9 v\n");
  }
}

TEST(RelayConnectTest, UnreachableOrMalformedRelayGivesNothing) {
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::dead_port());
  for (const std::string& relay : {dead, std::string("127.0.0.1"), std::string("127.0.0.1:x"), std::string(":21181"),
                                  std::string("no-such-host.invalid:21181")}) {
    SCOPED_TRACE(relay);
    EXPECT_FALSE(connect_relay(relay, "t", false));
  }
}

// A socket whose buffers cannot be set (here: a file, not a socket at all) is logged with the option
// numbers every computer of the system logs, receive buffer first.
TEST(RelayConnectTest, BufferFailuresAreLoggedWithTheirOptionNumbers) {
  test_support::TempDir dir;
  test_support::ScopedEnv program_data("ProgramData", dir.path().string());
  auto file = platform::open_file(dir.path() / "not-a-socket", O_RDWR | O_CREAT);
  ASSERT_TRUE(file.ok());
  engine::TcpStream not_a_socket{std::move(*file)};
  enlarge_socket_buffers(not_a_socket);
  std::ifstream in(dir.path() / "Quillmere" / "quillmere.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(),
            "[net] 소켓 버퍼(0x1002)를 5242880 바이트로 늘리지 못했습니다\n"
            "[net] 소켓 버퍼(0x1001)를 5242880 바이트로 늘리지 못했습니다\n");
}

}  // namespace
}  // namespace api
