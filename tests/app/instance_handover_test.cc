// The single-instance hand-over on either system: a second start of this account reaches the
// running window through the account's channel, and the system's socket tables name this
// account's own sockets.
#include "app/instance_fixture.h"

#include <atomic>
#include <memory>

namespace {

using test_support::InstanceFixture;

TEST_F(InstanceFixture, SecondStartHandsItsArgumentToTheOwner) {
  auto first = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(first));
  auto& lock = std::get<app::Owner>(first).lock;
  ASSERT_TRUE(lock.socket);
  ASSERT_TRUE(lock.channel);
  auto [tx, rx] = core::channel<std::string>();
  auto raised = std::make_shared<std::atomic<int>>(0);  // the listener outlives the test
  app::spawn_instance_listener(std::move(lock.channel), std::move(tx), [raised] { ++*raised; });

  auto second = app::single_instance_check(0, "quillmere://connect/ABC123/?host_secret=xyz", places);
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(second));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).value_or("?"), "quillmere://connect/ABC123/?host_secret=xyz");
  EXPECT_EQ(raised->load(), 1);

  // A start without an argument brings the window forward with the empty argument, and the reply
  // names this user.
  auto ack = app::instance_notify_first(0, "", std::chrono::milliseconds(1500), places);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(ack->user, "alice");
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).value_or("?"), "");
  EXPECT_EQ(raised->load(), 2);

  // A start of this user with other data folders finds the port taken and hands its argument over
  // the same way.
  test_support::TempDir elsewhere;
  app::InstancePlaces other_folders = places;
  other_folders.dir = elsewhere.path();
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(0, "quillmere://B2", other_folders)));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).value_or("?"), "quillmere://B2");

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
