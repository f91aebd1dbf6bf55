// The single-instance hand-over on either system: a second start of this account reaches the
// running window, and the system's socket tables name this account's own sockets.
#include "app/instance_fixture.h"

namespace {

using test_support::InstanceFixture;

TEST_F(InstanceFixture, SecondStartHandsItsArgumentToTheOwner) {
  if (!test_support::system_names_udp_owners()) GTEST_SKIP() << "the system's UDP table names no owning process";
  auto first = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(first));
  auto& lock = std::get<app::Owner>(first).lock;
  ASSERT_TRUE(lock.socket);
  auto [tx, rx] = core::channel<std::string>();
  app::spawn_instance_listener(std::move(lock.socket), std::move(tx), nullptr);

  auto second = app::single_instance_check(0, "quillmere://connect/ABC123/?host_secret=xyz", places);
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(second));
  auto got = rx.recv_for(std::chrono::seconds(5));
  EXPECT_EQ(got.value_or("?"), "quillmere://connect/ABC123/?host_secret=xyz");

  // The node-service slot is separate and sends nothing.
  auto service = app::single_instance_check(1, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(service));
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(1, "", places)));
}

// A port on 127.0.0.1, or on every address of both families, is found in the table of its family
// and is this account's; a port nobody holds has no owner.
TEST(LoopbackPortOwner, NamesThisAccountsSocketsOfBothFamilies) {
  if (!test_support::system_names_udp_owners()) GTEST_SKIP() << "the system's UDP table names no owning process";
  for (const bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "dual-stack IPv6" : "IPv4");
    core::UniqueFd fd = test_support::bind_udp(dual_stack ? AF_INET6 : AF_INET, 0, dual_stack);
    ASSERT_TRUE(fd);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);  // same place in both
    auto owner = platform::loopback_udp_port_owner(port);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->this_user);
    fd.reset();
    EXPECT_FALSE(platform::loopback_udp_port_owner(port));
  }
}

}  // namespace
