#include "app/instance.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "app/instance_fixture.h"
#include "platform/known_folders.h"
#include "support/local_user.h"
#include "support/temp_env.h"

namespace {

using app::InstancePlaces;
using test_support::InstanceFixture;

TEST(InstanceRecords, DatagramsAreExact) {
  EXPECT_EQ(app::request_datagram("").value(), std::string("{\"x-function\":\"app_client\",\"argv1\":\"\",\"second_instance\":true}") + '\0');
  EXPECT_TRUE(app::request_datagram(std::string(900, 'a')).has_value());
  EXPECT_FALSE(app::request_datagram(std::string(1000, 'a')).has_value());
  auto ack = app::parse_ack(R"({"ok":true,"user":"bob","extra":[1]})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->user, "bob");
  EXPECT_EQ(app::parse_ack(R"({"user":"a","user":"b"})").error().message.substr(0, 22), "duplicate field `user`");
  EXPECT_NE(app::parse_message("7").error().message.find("struct Message"), std::string::npos);
  EXPECT_TRUE(app::parse_message(R"(["app_client","x",true])").ok());
}

TEST(InstanceRecords, LaunchArgumentFromMessage) {
  app::Message m;
  m.argv1 = std::string(3000, 'a');
  EXPECT_EQ(app::launch_argument_from_message(m, true)->size(), 2047u);
  m.argv1 = "";
  EXPECT_EQ(app::launch_argument_from_message(m, true).value_or("?"), "");
  EXPECT_FALSE(app::launch_argument_from_message(m, false).has_value());
  m.peer_id = std::string(40, 'P');
  m.host_secret = "s";
  EXPECT_EQ(app::launch_argument_from_message(m, false).value(),
            "peer_id=" + std::string(31, 'P') + ":host_secret=s:connection_name=");
  m.peer_id = std::string(29, 'P') + "가";  // the 31-byte cut would split the syllable
  EXPECT_EQ(app::launch_argument_from_message(m, false).value().substr(0, 8 + 30), "peer_id=" + std::string(29, 'P') + ":");
}

TEST(InstanceRecords, ListenerTakesOnlyAppClients) {
  auto [tx, rx] = core::channel<std::string>();
  int woken = 0;
  auto wake = [&] { ++woken; };
  EXPECT_FALSE(app::handle_instance_request(R"({"x-function":"other","argv1":"x"})", tx, wake));
  EXPECT_FALSE(app::handle_instance_request(R"({"argv1":"x"})", tx, wake));
  EXPECT_FALSE(app::handle_instance_request("not json", tx, wake));
  EXPECT_FALSE(rx.try_recv().has_value());

  test_support::ScopedEnv user("USERNAME", std::string("alice"));
  auto reply = app::handle_instance_request(std::string(R"({"x-function":"app_client","argv1":"quillmere://A1"})") + '\0' + "junk",
                                            tx, wake);
  EXPECT_EQ(reply.value_or(""), R"({"ok":true,"user":"alice"})");
  EXPECT_EQ(rx.try_recv().value_or("?"), "quillmere://A1");
  EXPECT_EQ(woken, 1);

  // No argv1 and a peer id: the launch argument is built from the other keys. Neither: answered,
  // nothing launched.
  app::handle_instance_request(R"({"x-function":"app_client","peer_id":"P1","host_secret":"S"})", tx, wake);
  EXPECT_EQ(rx.try_recv().value_or("?"), "peer_id=P1:host_secret=S:connection_name=");
  EXPECT_TRUE(app::handle_instance_request(R"({"x-function":"app_client"})", tx, wake));
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(woken, 2);
}

// A program of this account holds the window's port and no window answers on the channel: the
// holder is sent nothing (the port is no way to a window), and the start owns the slot without
// the port and without the channel, so later starts still find the lock taken.
TEST_F(InstanceFixture, PortHolderOfThisAccountIsSentNothing) {
  core::UniqueFd holder = bind_app_port();
  ASSERT_TRUE(holder);
  auto check = app::single_instance_check(0, "quillmere://connect?peer_id=P&host_secret=S3CRET", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(check)) << check.index();
  EXPECT_FALSE(std::get<app::Owner>(check).lock.socket);
  EXPECT_FALSE(std::get<app::Owner>(check).lock.channel);
  char buf[64];
  EXPECT_LT(::recv(holder.get(), buf, sizeof buf, MSG_DONTWAIT), 0) << "the port's holder was sent something";
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(app::single_instance_check(0, "", places)));
}

// How a squatter binds the port: to 127.0.0.1, or to every address of both families (an IPv6
// socket with IPV6_V6ONLY off).
enum class Squat { Loopback, DualStack };

// Another local account's program on a loopback UDP port: it binds the port, tells `ready`, and
// answers every datagram with `reply` for 10 s, writing what it got to `received`.
pid_t start_port_squatter(const test_support::LocalUser& account, std::uint16_t port, Squat how, const char* reply,
                          int ready, int received) {
  return account.start([=] {
    core::UniqueFd socket = how == Squat::Loopback ? test_support::bind_udp(AF_INET, port)
                                                   : test_support::bind_udp(AF_INET6, port, /*dual_stack=*/true);
    if (!socket) return 1;
    const int fd = socket.get();
    (void)::write(ready, "r", 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (std::chrono::steady_clock::now() < end) {
      char buf[1024];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      (void)::write(received, buf, static_cast<std::size_t>(n));
      ::sendto(fd, reply, std::strlen(reply), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return 0;
  });
}

struct SquatterRun {
  pid_t child = -1;
  int received = -1;  // read end: what the squatter got
};

// Starts the squatter and waits until it holds the port.
SquatterRun squat(const test_support::LocalUser& account, std::uint16_t port, const char* reply,
                  Squat how = Squat::Loopback) {
  int ready[2], received[2];
  if (::pipe(ready) != 0 || ::pipe(received) != 0) return {};
  SquatterRun run{start_port_squatter(account, port, how, reply, ready[1], received[1]), received[0]};
  ::close(ready[1]);
  ::close(received[1]);
  char c = 0;
  if (run.child < 0 || ::read(ready[0], &c, 1) != 1) run.child = -1;
  ::close(ready[0]);
  return run;
}

// What the squatter got, once it has ended.
std::string end_squatter(const SquatterRun& run) {
  ::kill(run.child, SIGKILL);
  ::waitpid(run.child, nullptr, 0);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(run.received, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(run.received);
  return got;
}

// Another local account binds the node service's port first and answers as a running service: the
// service's slot is its lock, and the squatter keeps nobody out.
TEST_F(InstanceFixture, ServiceSlotIgnoresASquatterOnItsPort) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to run the squatter as another account";
  const SquatterRun run = squat(*squatter, static_cast<std::uint16_t>(places.base_port + 1), R"({"ok":true,"user":"root"})");
  ASSERT_GE(run.child, 0) << "the squatter could not bind the port";
  auto check = app::single_instance_check(1, "", places);
  EXPECT_TRUE(std::holds_alternative<app::Owner>(check)) << check.index();
  (void)end_squatter(run);
}

// Another local account binds the window's port first and answers as this user's instance: a start
// hands it nothing (its first argument may carry a link's secret), names whose program holds the
// port, and ends.
TEST_F(InstanceFixture, AnotherAccountOnTheWindowPortGetsNoArgument) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to run the squatter as another account";
  const std::string reply = R"({"ok":true,"user":")" + platform::user_name().value_or("") + R"("})";
  const SquatterRun run = squat(*squatter, places.base_port, reply.c_str());
  ASSERT_GE(run.child, 0) << "the squatter could not bind the port";
  auto check = app::single_instance_check(0, "quillmere://connect?peer=P&secret=S3CRET", places);
  ASSERT_TRUE(std::holds_alternative<app::OtherUser>(check)) << check.index();
  EXPECT_EQ(std::get<app::OtherUser>(check).name, squatter->name());
  EXPECT_EQ(end_squatter(run), "");
}

// The same squatter on every address of both families at once (a dual-stack IPv6 socket): a start
// that finds its lock free, and a second start while this account's window holds the lock without
// the port, both hand it nothing and the first names it.
TEST_F(InstanceFixture, DualStackSquatterGetsNoArgument) {
  auto squatter = test_support::LocalUser::create();
  if (!squatter) GTEST_SKIP() << "needs root and useradd to run the squatter as another account";
  const std::string reply = R"({"ok":true,"user":")" + platform::user_name().value_or("") + R"("})";
  const SquatterRun run = squat(*squatter, places.base_port, reply.c_str(), Squat::DualStack);
  ASSERT_GE(run.child, 0) << "the squatter could not bind the port";
  auto first = app::single_instance_check(0, "quillmere://connect?peer_id=P1&host_secret=S3CRET", places);
  ASSERT_TRUE(std::holds_alternative<app::OtherUser>(first)) << first.index();
  EXPECT_EQ(std::get<app::OtherUser>(first).name, squatter->name());

  auto window = app::open_instance_lock(0, places);  // this account's window, without the port
  ASSERT_TRUE(window);
  auto second = app::single_instance_check(0, "quillmere://connect?peer_id=P2&host_secret=S3CRET", places);
  EXPECT_TRUE(std::holds_alternative<app::AlreadyRunning>(second)) << second.index();
  EXPECT_EQ(end_squatter(run), "");
}

// A UDP socket bound to `address` (IPv4 text, or IPv6 text for a socket of both families) on
// `port`, or -1.
int bound_udp_socket(const char* address, std::uint16_t port) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a4->sin_addr);
    len = sizeof *a4;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Another account sends this account's running window a link over the window's port, from the
// window's own port number on other loopback addresses (which the port tables list under no
// owner of 127.0.0.1) and from a port of its own: it gets no answer, and nothing reaches the
// window. A request of this account sent after them is the first launch argument, and the only one.
TEST_F(InstanceFixture, AnotherAccountCannotHandTheWindowALink) {
  auto other = test_support::LocalUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to send as another account";
  auto owner = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(owner));
  auto [tx, rx] = core::channel<std::string>();
  auto raised = std::make_shared<std::atomic<int>>(0);  // the listener outlives the test
  app::spawn_instance_listener(std::move(std::get<app::Owner>(owner).lock.channel), std::move(tx),
                               [raised] { ++*raised; });

  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const std::uint16_t port = places.base_port;
  static constexpr const char* kSources[] = {"127.0.0.2", "127.9.9.9", "::ffff:127.0.0.2", "127.0.0.1"};
  const std::string request = std::string(R"({"x-function":"app_client","argv1":"quillmere://connect?peer_id=INJECTED"})") + '\0';
  const int sent = other->run([&] {
    // One source after the other (the IPv6 one is the first one's address): each waits 0.5 s for
    // an answer.
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
      const bool v6 = std::strchr(kSources[i], ':') != nullptr;
      const bool own_port = i + 1 < std::size(kSources);
      core::UniqueFd fd(bound_udp_socket(kSources[i], own_port ? port : 0));
      if (!fd) return 10 + static_cast<int>(i);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in6 to6{};
      to6.sin6_family = AF_INET6;
      to6.sin6_port = htons(port);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
      if (::sendto(fd.get(), request.data(), request.size(), 0,
                   v6 ? reinterpret_cast<sockaddr*>(&to6) : reinterpret_cast<sockaddr*>(&to),
                   v6 ? sizeof to6 : sizeof to) < 0)
        return 20 + static_cast<int>(i);
      pollfd p{fd.get(), POLLIN, 0};
      char buf[256];
      const ssize_t n = ::poll(&p, 1, 500) == 1 ? ::recv(fd.get(), buf, sizeof buf, 0) : -1;
      if (n > 0) (void)::write(answers[1], buf, static_cast<std::size_t>(n));
    }
    return 0;
  });
  ::close(answers[1]);
  EXPECT_EQ(sent, 0);
  std::string replies;
  char buf[256];
  for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) replies.append(buf, static_cast<std::size_t>(n));
  ::close(answers[0]);
  EXPECT_EQ(replies, "");

  auto ack = app::instance_notify_first(0, "quillmere://own", std::chrono::milliseconds(1500), places);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->ok);
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).value_or("?"), "quillmere://own");
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(raised->load(), 1);
}

TEST_F(InstanceFixture, RelaunchWaitsForTheOldInstanceAndClearsTheVariable) {
  auto old = app::single_instance_check(0, "", places);
  ASSERT_TRUE(std::holds_alternative<app::Owner>(old));
  test_support::ScopedEnv relaunch("QUILLMERE_RELAUNCH", std::string("1"));
  // The old instance lets go after 3 s of fake time.
  std::optional<app::InstanceCheck> held = std::move(old);
  core::FakeClock* fake = &clock;
  struct ReleasingClock : core::Clock {
    core::FakeClock* base;
    std::optional<app::InstanceCheck>* held;
    std::chrono::steady_clock::time_point now() const override { return base->now(); }
    std::chrono::system_clock::time_point wall_now() const override { return base->wall_now(); }
    void sleep_for(Duration d) override {
      base->sleep_for(d);
      if (base->slept() >= std::chrono::seconds(3)) held->reset();
    }
  } releasing;
  releasing.base = fake;
  releasing.held = &held;
  InstancePlaces waiting{places.dir, places.base_port, &releasing, places.channel};
  auto check = app::single_instance_check(0, "", waiting);
  EXPECT_TRUE(std::holds_alternative<app::Owner>(check));
  EXPECT_GE(clock.slept(), std::chrono::seconds(3));
  EXPECT_LT(clock.slept(), std::chrono::seconds(4));
  EXPECT_EQ(std::getenv("QUILLMERE_RELAUNCH"), nullptr);
}

}  // namespace
